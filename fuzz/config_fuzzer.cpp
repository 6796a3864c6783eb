// The configuration document through InitDevice: the verdict, and every
// setting compared with what the document holds, as read here on its own.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cnet_driver.h>
#include "core/driver_context.h"
#include "fuzz/fuzz_check.h"

namespace {

using Value = rapidjson::Value;

const Value *Section(const rapidjson::Document &root, const char *name) {
    if (!root.IsObject()) return nullptr;
    const auto member = root.FindMember(name);
    return member != root.MemberEnd() && member->value.IsObject() ? &member->value : nullptr;
}

int32_t Int(const Value *section, const char *key) {
    if (section == nullptr) return 0;
    const auto member = section->FindMember(key);
    return member != section->MemberEnd() && member->value.IsInt() ? member->value.GetInt() : 0;
}

// The settings the document should give, from a fresh (all zero) record.
cnet::config::DriverSettings Expected(const rapidjson::Document &d) {
    cnet::config::DriverSettings s{};
    const Value *comm = Section(d, "CommFunction");
    s.canMultiRegWrite = Int(comm, "CanMultiRegWrite");
    s.addrBases = Int(comm, "AddrBases");
    s.codeParity = Int(comm, "CodeParity");
    s.parityDataCharOrder = Int(comm, "ParityDataCharOrder");
    s.frameEndDetect = Int(comm, "FrameEndDetect");
    const Value *order = Section(d, "HighLowByte");
    s.sixteenInteger = cnet::config::SixteenBitOrderCode(Int(order, "SixteenInteger"));
    s.sixteenChars = Int(order, "SixteenChars");
    s.thirtytwoInteger = Int(order, "ThirtytwoInteger");
    s.thirtytwoChars = Int(order, "ThirtytwoChars");
    s.sixtyfourInteger = Int(order, "SixtyfourInteger");
    s.sixtyfourChars = Int(order, "SixtyfourChars");
    s.localStaNo = Int(Section(d, "SerialLocal"), "LocalStaNo");
    const Value *net = Section(d, "NetLocal");
    s.port = Int(net, "Port");
    if (net != nullptr) {
        const auto ip = net->FindMember("IP");
        if (ip != net->MemberEnd() && ip->value.IsString()) {
            std::memcpy(s.ip, ip->value.GetString(), std::min<size_t>(ip->value.GetStringLength(), sizeof s.ip));
        }
    }
    return s;
}

bool Same(const cnet::config::DriverSettings &a, const cnet::config::DriverSettings &b) {
    return a.canMultiRegWrite == b.canMultiRegWrite && a.addrBases == b.addrBases && a.codeParity == b.codeParity &&
           a.parityDataCharOrder == b.parityDataCharOrder && a.sixteenInteger == b.sixteenInteger &&
           a.sixteenChars == b.sixteenChars && a.thirtytwoInteger == b.thirtytwoInteger &&
           a.thirtytwoChars == b.thirtytwoChars && a.sixtyfourInteger == b.sixtyfourInteger &&
           a.sixtyfourChars == b.sixtyfourChars && a.localStaNo == b.localStaNo &&
           std::memcmp(a.ip, b.ip, sizeof a.ip) == 0 && a.port == b.port && a.frameEndDetect == b.frameEndDetect;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // An exact-size copy: a read past configLength is an overrun.
    std::vector<uint8_t> text(data, data + size);
    CommDevice device{};
    device.configText = text.empty() ? nullptr : text.data();
    device.configLength = static_cast<int32_t>(text.size());
    const int32_t first = InitDevice(&device);
    FUZZ_CHECK(first == DRV_OK || first == DRV_ERR_CONFIG);
    FUZZ_CHECK(device.driverContext != nullptr);
    const cnet::config::DriverSettings &got = *device.driverContext->settings;

    // The same text read here: the parser stops at the first NUL.
    const std::string copy(reinterpret_cast<const char *>(data), size);
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(copy.c_str());
    FUZZ_CHECK((first == DRV_OK) == (size > 0 && !document.HasParseError()));
    if (first == DRV_OK) {
        FUZZ_CHECK(Same(got, Expected(document)));
    } else {
        FUZZ_CHECK(Same(got, cnet::config::DriverSettings{}));  // nothing taken from a document that failed
    }
    // A second call reads the document again only after a failure, and
    // comes to the same verdict.
    FUZZ_CHECK(InitDevice(&device) == first);
    FUZZ_CHECK(ExitDevice(&device) == DRV_OK && device.driverContext == nullptr);
    return 0;
}
