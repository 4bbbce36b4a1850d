/* A TCG plugin that counts the guest instructions QEMU executes, for the
 * decoder's benchmark. Each translated block adds its instruction count to
 * one counter as it starts. Options:
 *   mark=<hex address>  print "mark <count>" each time a block starting
 *                       there runs (a function the guest calls between
 *                       the stretches it wants measured);
 *   stop=<n>            end QEMU at once (exit status 0) at the n-th mark,
 *                       for guests that would run on past it;
 *   profile=<file>      at the end (exit or stop), write one line per
 *                       translated block that ran, "<hex address> <length
 *                       in instructions> <times run>".
 * At exit it prints "total <count>".
 *
 * The plugin interface of QEMU 7.2 (plugin API version 1), declared here
 * for the few calls used: Debian 12 ships QEMU with plugin support but no
 * development header for it. */
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct qemu_info_t qemu_info_t;
struct qemu_plugin_tb;

enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);

void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
                                          enum qemu_plugin_cb_flags flags, void *userdata);
void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb *tb, enum qemu_plugin_op op,
                                              void *ptr, uint64_t imm);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
void qemu_plugin_outs(const char *string);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

static uint64_t executed;
static uint64_t mark_address;
static int have_mark;
static unsigned long stop_at;
static unsigned long marks_seen;

/* One record per translation: its start, its length and how often it ran. */
struct block_record {
  uint64_t vaddr;
  uint64_t insns;
  uint64_t runs;
  struct block_record *next;
};
static struct block_record *blocks;
static const char *profile_path;

static void write_profile(void) {
  if (profile_path == NULL)
    return;
  FILE *f = fopen(profile_path, "w");
  if (f == NULL)
    return;
  for (struct block_record *b = blocks; b != NULL; b = b->next)
    if (b->runs != 0)
      fprintf(f, "%" PRIx64 " %" PRIu64 " %" PRIu64 "\n", b->vaddr, b->insns, b->runs);
  fclose(f);
}

static void at_mark(unsigned int vcpu_index, void *userdata) {
  (void)vcpu_index;
  (void)userdata;
  char line[64];
  snprintf(line, sizeof line, "mark %" PRIu64 "\n", executed);
  qemu_plugin_outs(line);
  if (stop_at != 0 && ++marks_seen == stop_at) {
    write_profile();
    fflush(stdout);
    fflush(stderr);
    _Exit(0);
  }
}

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
                                           qemu_plugin_tb_n_insns(tb));
  if (profile_path != NULL) {
    struct block_record *b = calloc(1, sizeof *b);
    if (b != NULL) {
      b->vaddr = qemu_plugin_tb_vaddr(tb);
      b->insns = qemu_plugin_tb_n_insns(tb);
      b->next = blocks;
      blocks = b;
      qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->runs, 1);
    }
  }
  if (have_mark && qemu_plugin_tb_vaddr(tb) == mark_address)
    qemu_plugin_register_vcpu_tb_exec_cb(tb, at_mark, QEMU_PLUGIN_CB_NO_REGS, NULL);
}

static void at_exit(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  char line[64];
  snprintf(line, sizeof line, "total %" PRIu64 "\n", executed);
  qemu_plugin_outs(line);
  write_profile();
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id,
                                                               const qemu_info_t *info, int argc,
                                                               char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "mark=", 5) == 0) {
      mark_address = strtoull(argv[i] + 5, NULL, 16);
      have_mark = 1;
    } else if (strncmp(argv[i], "profile=", 8) == 0) {
      profile_path = argv[i] + 8;
    } else if (strncmp(argv[i], "stop=", 5) == 0) {
      stop_at = strtoul(argv[i] + 5, NULL, 10);
    } else {
      fprintf(stderr, "insn_count: unknown option %s\n", argv[i]);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, at_exit, NULL);
  return 0;
}
