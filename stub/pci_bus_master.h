// Stops PCI devices from doing DMA before the kernel takes over.
#ifndef KELVO_STUB_PCI_BUS_MASTER_H
#define KELVO_STUB_PCI_BUS_MASTER_H

// Disconnects the drivers of every PCI function off bus 0 that is no
// VGA-compatible display controller, then clears Bus Master Enable on every
// PCI-to-PCI bridge. Reports problems as lines; never stops the boot.
void stop_bridge_bus_mastering();

#endif
