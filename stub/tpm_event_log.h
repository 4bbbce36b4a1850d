// The firmware's TPM event log, handed to the kernel as a configuration table.
#ifndef KELVO_STUB_TPM_EVENT_LOG_H
#define KELVO_STUB_TPM_EVENT_LOG_H

// Its failures are its own: the boot goes on whatever happens.
void install_tpm_event_log_table();

#endif
