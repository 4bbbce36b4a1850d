#!/usr/bin/python3
"""The harness must catch a faulty stub: each variant below breaks one rule of
the stub, is linked into the harness in place of boot/hyp_stub.S and booted;
the boot must not pass. A variant whose text no longer matches the stub is an
error of this test, not a pass."""
import concurrent.futures
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import build  # noqa: E402
import run_qemu_test  # noqa: E402

SOURCE_DIR = os.environ.get("KELVO_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
GICV2 = "virt,virtualization=on"
GICV3 = "virt,virtualization=on,gic-version=3"
# A hang ends in a timeout: the stub's own vectors branch to themselves.
TIMEOUT = 8

# (name, text in the stub, replacement, machine)
VARIANTS = [
    ("HSTR left as it was", "\tmcr\tp15, 4, r4, c1, c1, 3\t// HSTR\n", "", GICV2),
    ("HDCR keeps TPMCR", "and\tr7, r7, #HDCR_HPMN_MASK", "and\tr7, r7, #0x3F", GICV2),
    ("SCTLR.UWXN kept", "bic\tr7, r7, #SCTLR_WXN_UWXN", "bic\tr7, r7, #(1 << 19)", GICV2),
    ("VMPIDR from MIDR", "\tmrc\tp15, 0, r7, c0, c0, 5\t// MPIDR\n", "", GICV2),
    ("r5 used as scratch", "mrc\tp15, 0, r7, c0, c0, 0\t// MIDR\n\tmcr\tp15, 4, r7, c0, c0, 0",
     "mrc\tp15, 0, r5, c0, c0, 0\n\tmcr\tp15, 4, r5, c0, c0, 0", GICV2),
    ("uses a stack", "\tmovne\tpc, lr\n", "\tmovne\tpc, lr\n\tpush\t{r0}\n\tpop\t{r0}\n", GICV2),
    ("absolute vector table address", "adr\tr7, hyp_vector_table",
     "ldr\tr7, =hyp_vector_table", GICV2),
    ("HVBAR written outside HYP mode", "hyp_mode_prepare:\n\tmrs\tr4, cpsr",
     "hyp_mode_prepare:\n\tadr\tr4, hyp_vector_table\n\tmcr\tp15, 4, r4, c12, c0, 0\n"
     "\tmrs\tr4, cpsr", GICV2),
    ("GIC registers without the ID_PFR1 test", "\tbeq\t1f\n\tmrc\tp15, 4, r7, c12, c9, 5",
     "\tmrc\tp15, 4, r7, c12, c9, 5", GICV2),
    ("ICH_HCR left as it was", "\tmcrne\tp15, 4, r4, c12, c11, 0\t// ICH_HCR = 0 (r4 still holds 0)\n",
     "", GICV3),
    ("call 2 sets HVBAR", "mcreq\tp15, 4, r1, c12, c0, 0", "mcr\tp15, 4, r1, c12, c0, 0", GICV2),
    ("call 0 returns non-zero", "\tteq\tr0, #HVC_CALL_SET_VECTOR_BASE\n",
     "\tteq\tr0, #HVC_CALL_SET_VECTOR_BASE\n\tmoveq\tr0, #1\n", GICV2),
    ("handler changes r1", "\tldrne\tr0, 1f\n", "\tldrne\tr0, 1f\n\tmovne\tr1, #0\n", GICV2),
    ("handler returns the wrong value", "1:\t.word\thyp_call_unknown", "1:\t.word\t0x0BADCA12",
     GICV2),
    ("hvc_set_vector_base changes the flags", "hvc_set_vector_base:\n\tmov\tr1, r0",
     "hvc_set_vector_base:\n\tmovs\tr1, r0", GICV2),
]


class MutantTest(unittest.TestCase):
    def test_every_variant_fails(self):
        with open(os.path.join(SOURCE_DIR, "boot", "hyp_stub.S")) as f:
            stub = f.read()
        with tempfile.TemporaryDirectory() as tmp:
            objects = build.build_harness_objects(tmp)
            jobs = []
            for i, (name, old, new, machine) in enumerate(VARIANTS):
                self.assertEqual(stub.count(old), 1, "%s: text not found once in the stub" % name)
                out = os.path.join(tmp, "variant%d" % i)
                os.makedirs(out)
                source = os.path.join(out, "hyp_stub.S")
                with open(source, "w") as f:
                    f.write(stub.replace(old, new))
                jobs.append((name, machine, build.link_harness(SOURCE_DIR, objects, out, source)))

            def boot(job):
                name, machine, binary = job
                return name, run_qemu_test.run_qemu(machine, "cortex-a15", "512", binary, TIMEOUT,
                                                    echo=False)

            with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
                results = list(pool.map(boot, jobs))
        for name, (rc, out) in results:
            with self.subTest(variant=name):
                caught = rc != 0 and "hyp harness: PASS" not in out
                how = "timeout" if rc is None else "exit %d" % rc
                first = next((line for line in out.splitlines() if "FAIL" in line), "(hang)")
                print("%-42s caught (%s): %s" % (name, how, first.strip()) if caught
                      else "%-42s NOT CAUGHT" % name)
                self.assertTrue(caught, "%s was not caught:\n%s" % (name, out))


if __name__ == "__main__":
    unittest.main()
