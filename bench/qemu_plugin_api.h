/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The calls of QEMU's TCG plugin API, version 1, that the project's plugins
 * use. Debian ships QEMU with plugin support but without its header, so
 * they are declared here as QEMU defines them.
 */
#ifndef TOVRA_BENCH_QEMU_PLUGIN_API_H_
#define TOVRA_BENCH_QEMU_PLUGIN_API_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* A plugin registers a translation callback, and in it inspects each new block and attaches an
   inline addition or a callback to the block's later executions. Blocks and instructions stay
   opaque, reached only through the accessors. The exit callback is the place to report totals. */
typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
typedef struct {
  const char* target_name;
  struct {
    int min;
    int cur;
  } version;
  bool system_emulation;
} qemu_info_t;
/* QEMU receives the number, here 0, not the name, so the values must match its own. */
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu, void* data);

void qemu_plugin_register_vcpu_tb_trans_cb(
    qemu_plugin_id_t id,
    void (*callback)(qemu_plugin_id_t, struct qemu_plugin_tb*));
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb* tb);
/* The index runs from 0 to qemu_plugin_tb_n_insns() - 1. */
struct qemu_plugin_insn* qemu_plugin_tb_get_insn(
    const struct qemu_plugin_tb* tb, size_t index);
const void* qemu_plugin_insn_data(const struct qemu_plugin_insn* insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn* insn);
/* Adds value to *counter at each execution without calling into the plugin: a block registered
   with 5 that runs 3 times adds 15. The counter must outlive the block. */
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb,
                                              enum qemu_plugin_op op,
                                              void* counter, uint64_t value);
/* QEMU hands data back at every execution, so it must stay valid as long as the block can run. */
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb* tb,
                                          qemu_plugin_vcpu_udata_cb_t callback,
                                          enum qemu_plugin_cb_flags flags,
                                          void* data);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id,
                                    void (*callback)(qemu_plugin_id_t, void*),
                                    void* data);

/* Keeps a symbol visible under -fvisibility=hidden, since QEMU looks up the plugin's entry points
   by name. */
#define EXPORTED __attribute__((visibility("default")))

#endif /* TOVRA_BENCH_QEMU_PLUGIN_API_H_ */
