// The fixed binary layouts of the USB redirection against the same records built by Python's
// struct module, so that the host and its tests cannot share one misreading of a layout.
#include <gtest/gtest.h>

#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "usb/usb_controller_interface.h"
#include "usb/usb_frame.h"
#include "usb/usbip_protocol.h"

namespace host::usb {
namespace {

std::string python(const std::string& expression) {
    const ProgramRun run = runProgram("/usr/bin/python3", {"-c", "import struct,sys\nsys.stdout.write((" + expression + ").hex())"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return run.out;
}

TEST(UsbLayouts, MatchPythonStruct) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string python;
    };
    Frame frame;
    frame.kind = 2;
    frame.device = 7;
    frame.endpoint = 0x81;
    frame.transferType = 2;
    frame.id = 0x01020304;
    frame.length = 600000;
    frame.status = -104;
    frame.setup[0] = 0x80;
    frame.setup[1] = 6;
    frame.payload = {0xAA, 0xBB};
    UsbIpDeviceDescription d;
    d.path = std::string(300, 'p');
    d.busId = "1-2";
    d.busNumber = 1;
    d.deviceNumber = 2;
    d.speed = 3;
    d.idVendor = 0x1209;
    d.idProduct = 0x0001;
    d.bcdDevice = 0x0100;
    d.configurationValue = 1;
    d.numConfigurations = 1;
    d.numInterfaces = 1;
    const Case cases[] = {
        {"usb-v1 frame", encodeUsbFrame(frame),
         "struct.pack('<BBBBIIi8s', 2, 7, 0x81, 2, 0x01020304, 600000, -104, bytes([0x80, 6]) + bytes(6)) + bytes([0xAA, 0xBB])"},
        {"device record", usbipDeviceRecord(d),
         "struct.pack('>256s32sIIIHHHBBBBBB', b'p' * 255, b'1-2', 1, 2, 3, 0x1209, 1, 0x100, 0, 0, 0, 1, 1, 1)"},
        {"RET_SUBMIT", usbipRetSubmit(9, 0x10002, 1, 1, -32, {1, 2, 3}, 3),
         "struct.pack('>IIIIIiIiii8s', 3, 9, 0x10002, 1, 1, -32, 3, 0, -1, 0, bytes(8)) + bytes([1, 2, 3])"},
        {"RET_UNLINK", usbipRetUnlink(10, 0x10002, -104), "struct.pack('>IIIIIi24s', 4, 10, 0x10002, 0, 0, -104, bytes(24))"},
        {"plug-in record", *pluginRecord("127.0.0.1", 40000, "1-1"),
         "struct.pack('<Ii32s32s1025s3x', 1100, 0, b'1-1', b'40000', b'127.0.0.1')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lowerHex(std::span<const std::uint8_t>(c.bytes)), python(c.python));
    }
}

}  // namespace
}  // namespace host::usb
