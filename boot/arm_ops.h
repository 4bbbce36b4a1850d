// Encodings of the few instructions that the image uses on ARMv7 cores but
// that the assembler accepts only for -march=armv7-a with the virtualisation
// extension; the image is assembled for older -march settings as well.
#ifndef KELVO_BOOT_ARM_OPS_H
#define KELVO_BOOT_ARM_OPS_H

#define ERET_INSN .inst 0xE160006E               /* eret */
#define HVC_0_INSN .inst 0xE1400070              /* hvc #0 */
#define ISB_INSN .inst 0xF57FF06F                /* isb sy */
#define MSR_ELR_HYP(rn) .inst (0xE12EF300 | (rn)) /* msr elr_hyp, r<rn> */

#define PSR_MODE_MASK 0x1F
#define PSR_MODE_HYP 0x1A
#define PSR_SVC_IRQ_FIQ_MASKED 0xD3
#define PSR_A_BIT 0x100

#endif
