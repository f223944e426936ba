// SPDX-License-Identifier: Apache-2.0
// Replays fuzzer inputs (files, or every file of a directory) through the
// fuzz target. Builds without libFuzzer use it to run the committed inputs
// as an ordinary CTest test.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int replayFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(stream)),
                                   std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat info;
    if (stat(argv[i], &info) != 0) {
      fprintf(stderr, "no such input: %s\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(info.st_mode)) {
      if (replayFile(argv[i]) != 0) return 1;
      ++replayed;
      continue;
    }
    DIR* directory = opendir(argv[i]);
    while (const dirent* entry = readdir(directory)) {
      if (entry->d_name[0] == '.') continue;
      if (replayFile(std::string(argv[i]) + "/" + entry->d_name) != 0) return 1;
      ++replayed;
    }
    closedir(directory);
  }
  printf("replayed %d inputs without divergence\n", replayed);
  return replayed > 0 ? 0 : 1;
}
