/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A QEMU TCG plugin for a whole-system guest: counts, per window, the
 * instructions a vCPU executes between two marker instructions, and where
 * they were. A guest program opens a window with "hint #100" and closes it
 * with "hint #101" (both NOPs on arm64); the counts cover whatever the vCPU
 * runs meanwhile, the program's own code and the kernel's alike.
 *
 * At exit it writes to out=FILE (default stderr), per window W:
 *   window W BLOCK_ADDRESS INSTRUCTIONS EXECUTIONS
 * for every translated block that ran in it: the host attributes the
 * addresses (System.map, the module's symbols). A block that holds a marker
 * counts whole in the window it starts in; a constant per window, which a
 * difference of two windows cancels. Run it with one vCPU.
 *
 * The plugin API's calls are declared in qemu_plugin_api.h.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qemu_plugin_api.h"

EXPORTED int qemu_plugin_version = 1;

enum { kHintOpen = 0xd5032c9f, kHintClose = 0xd5032cbf }; /* hint #100, #101 */
enum { kMaxWindows = 64 };

struct block {
  uint64_t address;
  uint32_t instructions;
  int marker; /* 0, 1: opens a window, 2: closes one */
  uint64_t executions[kMaxWindows];
  struct block* next;
};

static struct block* blocks;
static int window = -1; /* the open window, -1: none */
static int windows;     /* how many were opened */
static const char* out_path;

static void on_execution(unsigned int vcpu, void* data) {
  struct block* block = data;
  (void)vcpu;
  if (window >= 0) block->executions[window]++;
  if (block->marker == 1 && windows < kMaxWindows) {
    window = windows++;
    block->executions[window]++;
  } else if (block->marker == 2) {
    window = -1;
  }
}

static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  struct block* block = calloc(1, sizeof(*block));
  size_t i, count = qemu_plugin_tb_n_insns(tb);
  (void)id;
  if (block == NULL) return;
  block->address = qemu_plugin_tb_vaddr(tb);
  block->instructions = (uint32_t)count;
  for (i = 0; i < count; ++i) {
    const struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
    uint32_t word = 0;
    if (qemu_plugin_insn_size(insn) != sizeof(word)) continue;
    memcpy(&word, qemu_plugin_insn_data(insn), sizeof(word));
    if (word == kHintOpen) block->marker = 1;
    if (word == kHintClose) block->marker = 2;
  }
  block->next = blocks;
  blocks = block;
  qemu_plugin_register_vcpu_tb_exec_cb(tb, on_execution, QEMU_PLUGIN_CB_NO_REGS,
                                       block);
}

static void on_guest_exit(qemu_plugin_id_t id, void* data) {
  FILE* out = out_path != NULL ? fopen(out_path, "w") : stderr;
  const struct block* block;
  int w;
  (void)id;
  (void)data;
  if (out == NULL) return;
  fprintf(out, "windows %d\n", windows);
  for (block = blocks; block != NULL; block = block->next) {
    for (w = 0; w < windows; ++w) {
      if (block->executions[w] == 0) continue;
      fprintf(out, "window %d %llx %u %llu\n", w,
              (unsigned long long)block->address, block->instructions,
              (unsigned long long)block->executions[w]);
    }
  }
  if (out != stderr) fclose(out);
}

EXPORTED int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                 int argc, char** argv) {
  int i;
  (void)info;
  for (i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) out_path = argv[i] + 4;
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
  qemu_plugin_register_atexit_cb(id, on_guest_exit, NULL);
  return 0;
}
