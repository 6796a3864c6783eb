#include <rapidjson/document.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "config/driver_settings.h"

namespace cnet::config {
namespace {

// The parser's memory: the C heap, with a failed allocation thrown as
// std::bad_alloc. RapidJSON writes through what its allocator returns, so a
// null must never reach it; every allocation it makes happens before the
// pointer is stored, and it frees what it holds when unwound.
class ThrowingAllocator {
public:
    [[maybe_unused]] static const bool kNeedFree = true;
    void *Malloc(size_t size) {
        if (size == 0) return nullptr;
        return Checked(std::malloc(size));
    }
    void *Realloc(void *original, size_t, size_t size) {
        if (size == 0) {
            std::free(original);
            return nullptr;
        }
        return Checked(std::realloc(original, size));
    }
    static void Free(void *p) { std::free(p); }

private:
    static void *Checked(void *p) {
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
};

using Pool = rapidjson::MemoryPoolAllocator<ThrowingAllocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, ThrowingAllocator>;
using Value = Document::ValueType;

// Chunks of the document's pool; the documents are small.
constexpr size_t kPoolChunk = 4096;
constexpr size_t kParseStackCapacity = 1024;

// The member's value when `object` has a member of that name; with a
// duplicated name the first occurrence counts.
const Value *FindMember(const Value &object, const char *name) {
    auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

const Value *FindSection(const Value &root, const char *name) {
    if (!root.IsObject()) return nullptr;
    const Value *section = FindMember(root, name);
    return section != nullptr && section->IsObject() ? section : nullptr;
}

// An integer key of another type than a 32-bit integer counts as absent.
void ReadInt(const Value *section, const char *key, int32_t &field) {
    if (section == nullptr) return;
    const Value *value = FindMember(*section, key);
    if (value != nullptr && value->IsInt()) field = value->GetInt();
}

void ReadText(const Value *section, const char *key, char (&field)[20]) {
    if (section == nullptr) return;
    const Value *value = FindMember(*section, key);
    if (value == nullptr || !value->IsString()) return;
    size_t length = value->GetStringLength();
    if (length > sizeof field) length = sizeof field;
    std::memcpy(field, value->GetString(), length);
}

void ReadSettings(const Value &root, DriverSettings &s) {
    const Value *comm = FindSection(root, "CommFunction");
    ReadInt(comm, "CanMultiRegWrite", s.canMultiRegWrite);
    ReadInt(comm, "AddrBases", s.addrBases);
    ReadInt(comm, "CodeParity", s.codeParity);
    ReadInt(comm, "ParityDataCharOrder", s.parityDataCharOrder);
    ReadInt(comm, "FrameEndDetect", s.frameEndDetect);

    const Value *order = FindSection(root, "HighLowByte");
    ReadInt(order, "SixteenInteger", s.sixteenInteger);
    ReadInt(order, "SixteenChars", s.sixteenChars);
    ReadInt(order, "ThirtytwoInteger", s.thirtytwoInteger);
    ReadInt(order, "ThirtytwoChars", s.thirtytwoChars);
    ReadInt(order, "SixtyfourInteger", s.sixtyfourInteger);
    ReadInt(order, "SixtyfourChars", s.sixtyfourChars);

    ReadInt(FindSection(root, "SerialLocal"), "LocalStaNo", s.localStaNo);

    const Value *net = FindSection(root, "NetLocal");
    ReadText(net, "IP", s.ip);
    ReadInt(net, "Port", s.port);
}

struct FreeDeleter {
    void operator()(char *p) const { std::free(p); }
};

}  // namespace

int ParseConfigDocument(DriverSettings *settings, const uint8_t *text, int32_t length) {
    if (settings == nullptr || text == nullptr || length <= 0) return kConfigUnreadable;

    // A NUL-terminated copy: the parser then stops at the end of the given
    // bytes, or earlier at a NUL inside them.
    std::unique_ptr<char, FreeDeleter> copy(static_cast<char *>(std::malloc(size_t(length) + 1)));
    if (!copy) return kConfigNoMemory;
    std::memcpy(copy.get(), text, size_t(length));
    copy.get()[length] = '\0';

    try {
        ThrowingAllocator heap;
        Pool pool(kPoolChunk, &heap);
        Document document(&pool, kParseStackCapacity, &heap);
        // Strict JSON, as the default flags give it; the iterative parser
        // accepts the same grammar but keeps deep nesting off the call stack.
        document.Parse<rapidjson::kParseIterativeFlag>(copy.get());
        if (document.HasParseError()) return kConfigUnreadable;

        // Settings are filled only from a document that parsed as a whole.
        DriverSettings read = *settings;
        ReadSettings(document, read);
        *settings = read;
        return kConfigRead;
    } catch (const std::bad_alloc &) {
        return kConfigNoMemory;
    }
}

}  // namespace cnet::config
