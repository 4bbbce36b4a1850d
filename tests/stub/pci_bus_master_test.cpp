// Stopping PCI DMA before the exit: drivers off bus 0 disconnected (display
// controllers of the VGA kind spared), then Bus Master Enable cleared on
// every PCI-to-PCI bridge.
#include "stub/globals.h"
#include "stub/pci_bus_master.h"
#include "tests/stub/fake_pci.h"
#include "tests/stub/stub_test.h"

#include <algorithm>

namespace {

// Checks stop_bridge_bus_mastering on fake PCI functions, one handle each. The routine sizes and
// fills a handle buffer, then walks it twice: the first pass disconnects the drivers of functions
// off bus 0 unless they are VGA, the second clears a bit of Command on PCI-to-PCI bridges,
// whatever their bus. Tests judge it by the recorded disconnects, the Command values written, the
// console text and the pool blocks left. Functions and failures are set up after the resets and
// before the call, since an injected failure is picked by its place among the calls to a service.
class PciBusMaster : public StubTest {
protected:
  void SetUp() override {
    // The PCI functions are kept apart from the fixture, so they are cleared before a test and
    // again after it, leaving none for another suite.
    StubTest::SetUp();
    fake_pci_reset();
  }
  void TearDown() override {
    StubTest::TearDown();
    fake_pci_reset();
  }
};

// Compared whole with the console text, so punctuation and the CR LF count.
const std::string write_failed_line = "EFI stub: ERROR: Failed to disable PCI busmastering\r\n";
const std::string locate_line = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";
const std::string allocate_line = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n";

// A class word holds the base class in the high byte and the subclass in the low one. 0x0300,
// 0x0302 and 0x0380 are all display controllers, so sparing VGA alone takes the full word, not
// just the base class.
constexpr UINT16 class_network = 0x0200;
constexpr UINT16 class_storage = 0x0100;
constexpr UINT16 class_vga = 0x0300;
constexpr UINT16 class_3d = 0x0302;
constexpr UINT16 class_other_display = 0x0380;
constexpr UINT16 class_host_bridge = 0x0600;
constexpr UINT16 class_pci_bridge = 0x0604;

struct function_row {
  const char *what;
  UINTN bus;
  UINT16 class_word;
  UINT16 command;
  bool disconnected;
  std::vector<UINT16> writes;
};

// Bus Master Enable is bit 2, value 4: 0x0007 becomes 0x0003 and 0x0147 becomes 0x0143, with the
// other bits kept. A bridge at 0x0003 has the bit clear already and gets no write. Bus and class
// decide separately: the bridge on bus 1 is both disconnected and written, the one at 0x0007 on
// bus 0 is written but not disconnected, and the host bridge on bus 1 is disconnected but not
// written.
const function_row function_rows[] = {
    {"network controller on bus 2", 2, class_network, 0x0007, true, {}},
    {"VGA display controller on bus 2", 2, class_vga, 0x0007, false, {}},
    {"other display controller on bus 2", 2, class_other_display, 0x0007, true, {}},
    {"3D controller on bus 1", 1, class_3d, 0x0007, true, {}},
    {"network controller on bus 0", 0, class_network, 0x0007, false, {}},
    {"storage controller on bus 0", 0, class_storage, 0x0006, false, {}},
    {"VGA display controller on bus 0", 0, class_vga, 0x0007, false, {}},
    {"PCI bridge on bus 0", 0, class_pci_bridge, 0x0007, false, {0x0003}},
    {"PCI bridge on bus 1", 1, class_pci_bridge, 0x0147, true, {0x0143}},
    {"PCI bridge without bus mastering", 0, class_pci_bridge, 0x0003, false, {}},
    {"host bridge on bus 1", 1, class_host_bridge, 0x0006, true, {}},
};

} // namespace

TEST_F(PciBusMaster, EveryKindOfFunction) {
  // Pointers are held while more functions are added, so the fake must keep the earlier ones in
  // place.
  std::vector<fake_pci_function *> functions;
  std::vector<EFI_HANDLE> expected_disconnected;
  for (const function_row &row : function_rows) {
    functions.push_back(&fake_pci_add(row.bus, row.class_word, row.command));
    if (row.disconnected)
      expected_disconnected.push_back(functions.back()->handle);
  }
  stop_bridge_bus_mastering();
  EXPECT_EQ(fake_firmware().disconnected, expected_disconnected);
  const std::vector<fake_call> disconnects = fake_calls_of(fake_service::DisconnectController);
  for (size_t i = 0; i < std::size(function_rows); ++i) {
    const function_row &row = function_rows[i];
    SCOPED_TRACE(row.what);
    EXPECT_EQ(functions[i]->writes, row.writes);
    EXPECT_EQ(functions[i]->other_accesses, 0u);
  }
  // No driver and no child named: every driver of the controller goes.
  for (const fake_call &call : disconnects) {
    EXPECT_EQ(call.arguments[1], 0u);
    EXPECT_EQ(call.arguments[2], 0u);
  }
  // The bridge off bus 0 is disconnected before any bridge is written.
  const size_t last_disconnect = disconnects.back().number;
  for (const fake_pci_function *function : functions)
    for (size_t at : function->write_at_call)
      EXPECT_GT(at, last_disconnect);
  // The handle buffer: sized by the first call, all handles of 8 bytes here.
  const std::vector<fake_call> locates = fake_calls_of(fake_service::LocateHandle);
  ASSERT_EQ(locates.size(), 2u);
  EXPECT_EQ(locates[0].arguments[0], ByProtocol);
  EXPECT_EQ(locates[0].arguments[1], fake_pci_io_guid.Data1);
  // Size 0 makes the first call report the bytes needed: 11 rows x 8 = 88, which the allocation
  // and the second call must then use.
  EXPECT_EQ(locates[0].arguments[2], 0u);
  EXPECT_EQ(locates[1].arguments[2], std::size(function_rows) * sizeof(EFI_HANDLE));
  const std::vector<fake_call> pools = fake_calls_of(fake_service::AllocatePool);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].arguments[0], EfiLoaderData);
  EXPECT_EQ(pools[0].arguments[1], std::size(function_rows) * sizeof(EFI_HANDLE));
  EXPECT_TRUE(fake_live_pool_blocks().empty());
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(PciBusMaster, NoPciFunctionsNoMessageNoChange) {
  stop_bridge_bus_mastering();
  // Finding no handle is an ordinary outcome: the routine stops after the sizing call and prints
  // no error.
  EXPECT_EQ(fake_count_calls(fake_service::LocateHandle), 1u);
  EXPECT_EQ(fake_firmware().calls.size(), 1u);
  EXPECT_EQ(fake_console_text(), "");
}

TEST_F(PciBusMaster, AFailedWritePrintsOnceAndTheNextBridgesAreStillHandled) {
  fake_pci_function &first = fake_pci_add(0, class_pci_bridge, 0x0006);
  fake_pci_function &failing = fake_pci_add(0, class_pci_bridge, 0x0006);
  fake_pci_function &last = fake_pci_add(3, class_pci_bridge, 0x0004);
  failing.write_status = EFI_DEVICE_ERROR;
  stop_bridge_bus_mastering();
  // 0x0006 without bit 2 is 0x0002. The failing bridge shows the same value because the write was
  // tried, and the third bridge is reached after it.
  EXPECT_EQ(first.writes, std::vector<UINT16>{0x0002});
  EXPECT_EQ(failing.writes, std::vector<UINT16>{0x0002});
  EXPECT_EQ(last.writes, std::vector<UINT16>{0x0000});
  EXPECT_EQ(fake_console_text(), write_failed_line);
  EXPECT_EQ(fake_firmware().disconnected, std::vector<EFI_HANDLE>{last.handle});
}

// What one handle's failure does in each pass: the network controller on
// bus 2 is disconnected in the first pass, the bridge on bus 1 disconnected
// and written; the table says which of that is left.
struct handle_failure_row {
  const char *what;
  // Runs once both functions exist and before the routine does, so the call numbers it names are
  // those of the routine's own calls.
  std::function<void(fake_pci_function &network, fake_pci_function &bridge)> prepare;
  bool network_disconnected;
  bool bridge_disconnected;
  bool bridge_written;
};

TEST_F(PciBusMaster, OneHandlesFailureSkipsItInThatPassOnly) {
  // HandleProtocol is called once per handle in each pass, so calls 1 and 2 are the network and
  // the bridge in the first pass, 3 and 4 the same in the second. The class is needed in both
  // passes, so its failure costs the bridge both steps; Command matters in the second pass alone.
  // A refused disconnect is missing from the list of disconnected handles but does not keep the
  // bridge from being handled.
  const std::vector<handle_failure_row> rows = {
      {"nothing fails", [](fake_pci_function &, fake_pci_function &) {}, true, true, true},
      {"the network's HandleProtocol in the first pass",
       [](fake_pci_function &, fake_pci_function &) { fake_fail_call(fake_service::HandleProtocol, 1, EFI_UNSUPPORTED); },
       false, true, true},
      {"the bridge's HandleProtocol in the first pass",
       [](fake_pci_function &, fake_pci_function &) { fake_fail_call(fake_service::HandleProtocol, 2, EFI_UNSUPPORTED); },
       true, false, true},
      {"the bridge's HandleProtocol in the second pass",
       [](fake_pci_function &, fake_pci_function &) { fake_fail_call(fake_service::HandleProtocol, 4, EFI_UNSUPPORTED); },
       true, true, false},
      {"the network's GetLocation",
       [](fake_pci_function &network, fake_pci_function &) { network.location_status = EFI_DEVICE_ERROR; }, false,
       true, true},
      {"the bridge's class read",
       [](fake_pci_function &, fake_pci_function &bridge) { bridge.class_read_status = EFI_DEVICE_ERROR; }, true,
       false, false},
      {"the bridge's Command read",
       [](fake_pci_function &, fake_pci_function &bridge) { bridge.command_read_status = EFI_DEVICE_ERROR; }, true,
       true, false},
      {"the network's DisconnectController: the pass goes on",
       [](fake_pci_function &, fake_pci_function &) {
         fake_fail_call(fake_service::DisconnectController, 1, EFI_DEVICE_ERROR);
       },
       false, true, true},
  };
  for (const handle_failure_row &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware_reset();
    fake_pci_reset();
    fake_pci_function &network = fake_pci_add(2, class_network);
    fake_pci_function &bridge = fake_pci_add(1, class_pci_bridge, 0x0007);
    row.prepare(network, bridge);
    stop_bridge_bus_mastering();
    std::vector<EFI_HANDLE> expected;
    if (row.network_disconnected)
      expected.push_back(network.handle);
    if (row.bridge_disconnected)
      expected.push_back(bridge.handle);
    EXPECT_EQ(fake_firmware().disconnected, expected);
    EXPECT_EQ(bridge.writes, row.bridge_written ? std::vector<UINT16>{0x0003} : std::vector<UINT16>{});
    // A failure to read or to disconnect is silent, unlike a failed write.
    EXPECT_EQ(fake_console_text(), "");
    EXPECT_TRUE(fake_live_pool_blocks().empty());
  }
}

TEST_F(PciBusMaster, AHandleWithoutAnInterfaceIsPassedOver) {
  // The handle offers the protocol with a null interface, so success from HandleProtocol is not
  // enough to call through it.
  fake_install_protocol(nullptr, fake_pci_io_guid, nullptr);
  fake_pci_function &bridge = fake_pci_add(0, class_pci_bridge, 0x0004);
  stop_bridge_bus_mastering();
  EXPECT_EQ(bridge.writes, std::vector<UINT16>{0x0000});
  EXPECT_TRUE(fake_firmware().disconnected.empty());
  EXPECT_EQ(fake_console_text(), "");
}

struct locate_failure_row {
  const char *what;
  fake_service service;
  uint32_t nth;
  EFI_STATUS status;
  std::string text;
  // FreePool calls expected: 1 just where the buffer had been allocated before the failure.
  size_t frees;
};

TEST_F(PciBusMaster, TheHandleBufferFailures) {
  // A sizing call normally answers EFI_BUFFER_TOO_SMALL. Success and not found both mean there is
  // nothing to fetch and stay silent; the other failures print the locate line, as does a failing
  // second call, which must also free the buffer. A failed allocation has a line of its own.
  const locate_failure_row rows[] = {
      {"sizing call answers success", fake_service::LocateHandle, 1, EFI_SUCCESS, "", 0},
      {"sizing call answers not found", fake_service::LocateHandle, 1, EFI_NOT_FOUND, "", 0},
      {"sizing call fails otherwise", fake_service::LocateHandle, 1, EFI_DEVICE_ERROR, locate_line, 0},
      {"sizing call answers invalid parameter", fake_service::LocateHandle, 1, EFI_INVALID_PARAMETER, locate_line, 0},
      {"the buffer cannot be had", fake_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, allocate_line, 0},
      {"the handles cannot be had", fake_service::LocateHandle, 2, EFI_DEVICE_ERROR, locate_line, 1},
  };
  for (const locate_failure_row &row : rows) {
    SCOPED_TRACE(row.what);
    fake_firmware_reset();
    fake_pci_reset();
    fake_pci_function &bridge = fake_pci_add(0, class_pci_bridge);
    fake_pci_function &network = fake_pci_add(4, class_network);
    fake_fail_call(row.service, row.nth, row.status);
    stop_bridge_bus_mastering();
    EXPECT_EQ(fake_console_text(), row.text);
    EXPECT_TRUE(bridge.writes.empty());
    EXPECT_TRUE(fake_firmware().disconnected.empty());
    EXPECT_EQ(network.writes.size(), 0u);
    EXPECT_EQ(fake_count_calls(fake_service::FreePool), row.frees);
    EXPECT_TRUE(fake_live_pool_blocks().empty());
  }
}

// Every firmware call failing in turn: at most one line, never a buffer
// left behind, and the routine always returns.
TEST_F(PciBusMaster, EachFailingCallLeavesNothingBehind) {
  const uint32_t runs = fake_failure_sweep(
      EFI_DEVICE_ERROR,
      [] {
        fake_firmware_reset();
        fake_pci_reset();
        fake_pci_add(1, class_pci_bridge);
        fake_pci_add(2, class_network);
      },
      [](uint32_t nth) {
        SCOPED_TRACE(nth);
        stop_bridge_bus_mastering();
        const std::string text = fake_console_text();
        // The write error is not among the texts allowed: Command writes go through the PCI fake,
        // not through a firmware service that the sweep fails.
        EXPECT_TRUE(text == "" || text == locate_line || text == allocate_line) << text;
        const fake_call *injected = fake_injected_call();
        const bool free_failed = injected != nullptr && injected->service == fake_service::FreePool;
        // A refused FreePool leaves the handle buffer live, the one case in which a block may
        // remain.
        EXPECT_EQ(fake_live_pool_blocks().size(), free_failed ? 1u : 0u);
        EXPECT_EQ(fake_firmware().faults, std::vector<std::string>{});
      });
  // LocateHandle, AllocatePool, LocateHandle; HandleProtocol and
  // DisconnectController for each of the two handles; HandleProtocol for
  // each again; FreePool.
  EXPECT_EQ(runs, 10u);
}
