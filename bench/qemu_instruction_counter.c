/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A QEMU TCG plugin that counts the guest instructions a program executes
 * and prints the total at exit ("instructions: N") on stderr. Debian ships
 * QEMU with plugin support but without its header, so the few calls used
 * here are declared in qemu_plugin_api.h.
 */
#include <stdio.h>

#include "qemu_plugin_api.h"

EXPORTED int qemu_plugin_version = 1;

static uint64_t executed;

/* Each translated block adds its length every time it runs. */
static void on_translation(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_inline(
      tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed, qemu_plugin_tb_n_insns(tb));
}

static void on_exit(qemu_plugin_id_t id, void* data) {
  (void)id;
  (void)data;
  fprintf(stderr, "instructions: %llu\n", (unsigned long long)executed);
}

EXPORTED int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                 int argc, char** argv) {
  (void)info;
  (void)argc;
  (void)argv;
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translation);
  qemu_plugin_register_atexit_cb(id, on_exit, NULL);
  return 0;
}
