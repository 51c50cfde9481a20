// Fuzz target for the PC/SC bridge: random sequences of its native methods (Pcsc's here, the
// provider's own PcscCalls in pcsc_calls_fuzz.cpp), through the fake JVM, against a hostile
// PC/SC library (and its variants that lack one symbol each), with JNI failures planned by
// the input. Every call is checked against what the library did.
//
// Input: per native call, one byte choosing the method, one planning a JNI failure, then the
// method's arguments; the hostile library reads its answers from the same stream when called.

#include <dlfcn.h>
#include <winscard.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "FakeJni.h"
#include "Harness.h"
#include "pcsc_bridge.h"
#include "pcsc_calls_bridge.h"

namespace {

using fakejni::Jvm;
using fuzz::LibCall;
using fuzz::onlyCall;
using fuzz::take;
using fuzz::takeByte;
using pcsc_fuzz::Bound;
using pcsc_fuzz::kSymbolCount;
using pcsc_fuzz::kSymbolNames;

// An upper bound on the native calls one input can make. Bytes still unread after the 64th call
// are ignored.
constexpr int kMaxCallsPerInput = 64;
// Has two uses: the receive length Transmit and Control must hand the library is compared with it
// for equality, and it caps the result that may come back. It must equal the bridge's own buffer
// size.
constexpr std::uint64_t kReceiveBufferSize = 2000;
constexpr std::uint64_t kReaderNameBufferSize = 200;
constexpr std::uint64_t kAtrBufferSize = MAX_ATR_SIZE;
// The largest signed 32-bit value, which is the most a Java length can hold. A queried length
// above it must be refused before the filling call is made.
constexpr std::uint64_t kMaxReaderListLength = 0x7FFFFFFF;
// A fill pattern for out-arrays, so that an element the bridge left alone can be told from one it
// set to zero or to a small protocol or state value.
constexpr jlong kSentinel = 0x5A5A5A5A5A5A5A5A;

const char* const kLinkError = "java/lang/UnsatisfiedLinkError";
const char* const kNullPointer = "java/lang/NullPointerException";
const char* const kIndexError = "java/lang/ArrayIndexOutOfBoundsException";

Jvm* gJvm = nullptr;
std::vector<std::string> gLibraryPaths;  // the full hostile library, then one per missing symbol
// The context from the last successful establish call of this input, 0 before that. Releasing does
// not clear it, so later calls can also be given a context that was already released.
jlong gContext = 0;
// The handle from the last successful connect of this input. Like the context, it survives a
// disconnect and can be used again afterwards.
jlong gCard = 0;

// --- How Java values reach the library and back, on this build.
std::uint64_t asHandle(jlong value) { return static_cast<std::uint64_t>(static_cast<SCARDHANDLE>(value)); }
// What the library must see for an argument the bridge narrows to 32 bits: the upper half is
// dropped, so 0x100000002 becomes 2 and -1 becomes 0xFFFFFFFF.
std::uint64_t low32(jlong value) { return static_cast<std::uint32_t>(value); }
// What Java must see for a 32-bit output: 0xFFFFFFFF becomes 4294967295, not -1. Going through the
// unsigned type first is what prevents the sign extension.
jlong zeroExtended(std::uint64_t value) { return static_cast<jlong>(static_cast<std::uint32_t>(value)); }
// The return code as the Java exception carries it, the low 32 bits read as signed: 0x80100001
// becomes -2146435071.
jint code(const LibCall& c) { return static_cast<jint>(static_cast<std::uint32_t>(c.rv)); }
std::string hex(std::uint64_t value) {
  // The longest text is "0x", 16 digits and the terminator, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool pending() { return gJvm->pendingException() != nullptr; }
// A planned failure counts only once it has happened: a call may return before reaching the JNI
// function it was planned for. The checks therefore relax on this and not on the plan.
bool fired() { return fuzz::faults().fired(); }

// --- Arguments from the input.
constexpr jlong kBoundaryValues[] = {0, -1, 0xFFFFFFFF, 0x100000000, 0x80000000, INT64_MIN, INT64_MAX, 0x100000002};

// Picks the right kind of handle, the other kind, eight raw bytes or a boundary value. Before
// anything has been established or connected, the first two cases both give 0.
jlong handleArg(bool card) {
  switch (takeByte() % 4) {
    case 0: return card ? gCard : gContext;
    case 1: return card ? gContext : gCard;
    case 2: return static_cast<jlong>(take(8));
    default: return kBoundaryValues[takeByte() % (sizeof kBoundaryValues / sizeof kBoundaryValues[0])];
  }
}

// Values for arguments the library takes as 32 bits. Case 1 sign-extends, so the bytes of
// 0xFFFFFFFE give -2 with the upper half all ones, while cases 2 and 3 can put arbitrary bits
// there.
jlong valueArg() {
  switch (takeByte() % 4) {
    case 0: return takeByte() % 8;
    case 1: return static_cast<std::int32_t>(take(4));
    case 2: return static_cast<jlong>(take(8));
    default: return kBoundaryValues[takeByte() % (sizeof kBoundaryValues / sizeof kBoundaryValues[0])];
  }
}

jlong protocolArg() {
  constexpr jlong kLegal[] = {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_RAW};
  switch (takeByte() % 8) {
    case 0: return SCARD_PROTOCOL_T0;
    case 1: return SCARD_PROTOCOL_T1;
    case 2: return SCARD_PROTOCOL_RAW;
    case 3: return 0;
    // T0 and T1 combined, a valid mask when connecting but no single protocol, so Transmit must
    // refuse it.
    case 4: return 3;
    case 5: return 0x10000;
    case 6: return static_cast<jlong>(take(8));
    // A legal protocol in the low half with one extra bit among bits 32 to 62, for example
    // 0x100000002 for T1. A bridge that cut the value to 32 bits before choosing would accept it.
    // The shift stops at 62, so the sign bit stays clear.
    default: return (jlong{1} << (32 + takeByte() % 31)) | kLegal[takeByte() % 3];
  }
}

// A Java byte array with a copy of its contents. The copy serves twice: it is what the library
// must receive, and what the array must still hold after the call. A null array has an empty copy,
// so test the array itself to tell null from empty.
struct Bytes {
  jbyteArray array = nullptr;
  std::vector<std::uint8_t> before;
};

// The first byte sets the length: 0xFF gives a null array, 0xF0 to 0xFE read a two-byte length
// modulo 4096, and anything lower is the length itself, so 0x05 gives five bytes and 0x00 an empty
// array.
Bytes commandArg() {
  Bytes b;
  const unsigned s = takeByte();
  if (s == 0xFF) return b;
  const std::size_t length = s >= 0xF0 ? take(2) % 4096 : s;
  const unsigned seed = takeByte();
  b.before.resize(length);
  // Neighbouring bytes differ, so a shifted or repeated copy shows up. The sum wraps at 256: seed
  // 0xFF gives FF, 02, 05.
  for (std::size_t i = 0; i < length; ++i) b.before[i] = static_cast<std::uint8_t>(seed + 3 * i);
  b.array = gJvm->newByteArray(b.before);
  return b;
}

// An out-array and its expected contents. The model starts as the array's initial values, and a
// caller changes it only where the bridge should have written, so one comparison finds both
// missing and unwanted writes.
struct Longs {
  jlongArray array = nullptr;
  std::vector<jlong> model;  // what the array must hold after the call
};

Longs longArrayArg() {
  Longs l;
  std::size_t length = 1;
  // Cases 0 and 5 fall to the default and give the normal length of one. The other lengths test an
  // empty array and elements the bridge must leave alone.
  switch (takeByte() % 6) {
    case 1: return l;  // null
    case 2: length = 0; break;
    case 3: length = 2; break;
    case 4: length = 3; break;
    default: break;
  }
  // Each element gets its own value, so a write to the wrong index is noticed too.
  for (std::size_t i = 0; i < length; ++i) l.model.push_back(kSentinel + static_cast<jlong>(i));
  l.array = gJvm->newLongArray(l.model);
  return l;
}

// Compares the whole array and not just element 0, so with two or three elements a write past the
// first one fails here. A null array has nothing to compare.
void checkLongs(const Longs& l, const char* what) {
  if (l.array == nullptr) return;
  FUZZ_CHECK(gJvm->longs(l.array) == l.model, what);
}

// A reader name and the bytes the library should receive for it. Both a null and an empty string
// leave the bytes empty, so callers test the string to tell them apart.
struct Name {
  jstring string = nullptr;
  std::string modifiedUtf8;
};

Name readerNameArg() {
  std::u16string units;
  switch (takeByte() % 6) {
    case 0: units = u"Hostile Reader 0"; break;
    case 1: return {};
    // Characters where modified UTF-8 matters: U+00E4 takes two bytes, U+20AC three, U+0000 is
    // written as C0 80 and the lone surrogate U+D800 as ED A0 80. The zero is appended separately
    // because a literal holding it would end there when converted to a string.
    case 2: units = std::u16string(u"R\u00e4\u20ac") + u'\0' + u'\xD800' + u"x"; break;
    // Leaves the units empty, which gives an empty but non-null name.
    case 3: break;
    default: {
      const unsigned n = takeByte() % 32;
      // Units are arbitrary 16-bit values, so zeros and unpaired surrogates can turn up anywhere
      // among the up to 31 units.
      for (unsigned i = 0; i < n; ++i) units += static_cast<char16_t>(take(2));
    }
  }
  Name name;
  name.string = gJvm->newString(units);
  name.modifiedUtf8 = fakejni::toModifiedUtf8(units);
  return name;
}

// --- Checks shared by the methods.
std::string describe(const LibCall* c) {
  if (c == nullptr) return "no library call";
  return "rv " + hex(static_cast<std::uint64_t>(c->rv)) + ", out " + hex(c->out[0]) + " " + hex(c->out[1]) + " " +
         hex(c->out[2]) + ", pending: " + fuzz::pendingText(*gJvm);
}

// The entry point was null: nothing called, the link error that names it.
void expectUnbound(const LibCall* c, const char* message) {
  FUZZ_CHECK(c == nullptr, "an unbound entry point was called");
  FUZZ_CHECK(pending(), "no exception for an unbound entry point");
  // After a fired JNI failure only the presence of an exception is required, because the failure
  // may have struck while the link error itself was being made.
  if (!fired()) FUZZ_CHECK(fuzz::pendingIs(*gJvm, kLinkError, message), fuzz::pendingText(*gJvm));
}

// The library failed: the exception pending is the ParseException with its code, unless a
// JNI failure got in the way of making it.
void expectFailureReported(const LibCall& c, const char* message) {
  FUZZ_CHECK(pending(), "a PC/SC failure was not reported: " + describe(&c));
  if (!fired()) FUZZ_CHECK(fuzz::pendingParse(*gJvm, message, code(c)), fuzz::pendingText(*gJvm) + " for " + describe(&c));
}

// Makes no allowance for a fired JNI failure. Where one can leave an exception after the library
// succeeded, the caller has to deal with that case and return before coming here.
void expectNoException(const LibCall* c) { FUZZ_CHECK(!pending(), "exception after success: " + describe(c)); }

// A byte[] result: never longer than the bridge's buffer, and what the library wrote.
void checkBytesResult(jbyteArray result, const LibCall& c, std::uint64_t reported, std::uint64_t bufferSize) {
  const std::vector<std::uint8_t> got = gJvm->bytes(result);
  // The library may report more than it was given room for: 5000 reported for a buffer of 2000
  // must give 2000 bytes, while 12 reported gives 12.
  const std::uint64_t expected = std::min(reported, bufferSize);
  FUZZ_CHECK(got.size() == expected, "result of " + std::to_string(got.size()) + " bytes for reported " +
                                         hex(reported) + " and a buffer of " + std::to_string(bufferSize));
  // The library may also report more bytes than it wrote. The length is still checked in full, but
  // contents only as far as there are written bytes to compare.
  const std::size_t known = std::min(got.size(), c.wrote.size());
  FUZZ_CHECK(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(known), c.wrote.begin()),
             "result differs from what the library wrote");
}

// --- The methods.

// One path initLib may be given, and what loading it gives: the lookups in initLib's order up
// to the first missing symbol. The libraries stay loaded, so this holds for every input and is
// found once, at start.
struct LibraryChoice {
  bool nullPath = false;
  std::u16string units;
  std::string modifiedUtf8;
  bool loadable = false;
  // Index of the first symbol the library lacks. It stays -1 when all were found, and also when
  // there is no library, so read it together with loadable.
  int missing = -1;
  // Filled in order up to and including the missing symbol, whose entry is null. Entries after
  // that were not looked up and say nothing about the library.
  const void* lookups[kSymbolCount] = {};
};
// Entry 0 must stay the full library, because callInitLib gives it extra weight by index.
std::vector<LibraryChoice> gLibraryChoices;

// Works out with the real dlopen and dlsym what initLib should find. Null paths return early and
// keep the defaults: not loadable and no lookups.
LibraryChoice libraryChoice(const std::u16string& units, bool nullPath) {
  LibraryChoice choice;
  choice.nullPath = nullPath;
  if (nullPath) return choice;
  choice.units = units;
  choice.modifiedUtf8 = fakejni::toModifiedUtf8(units);
  void* handle = dlopen(choice.modifiedUtf8.c_str(), RTLD_LAZY | RTLD_LOCAL);
  choice.loadable = handle != nullptr;
  for (int i = 0; choice.loadable && i < kSymbolCount; ++i) {
    // The order of kSymbolNames has to match the order in which initLib looks symbols up, or the
    // expected set of globals after a missing symbol would be wrong.
    choice.lookups[i] = dlsym(handle, kSymbolNames[i]);
    if (choice.lookups[i] == nullptr) {
      choice.missing = i;
      break;
    }
  }
  // Gives back just the reference taken here. The addresses stored above stay valid because
  // LLVMFuzzerInitialize opened the same libraries earlier and keeps them open.
  if (handle != nullptr) dlclose(handle);
  return choice;
}

// Makes one UTF-16 unit of each byte, which is the right conversion for ASCII paths.
std::u16string widened(const std::string& path) { return std::u16string(path.begin(), path.end()); }

// The full library and its variants, a missing file, null, a path ending in U+0000, and an
// executable (not loadable).
void makeLibraryChoices() {
  for (const std::string& path : gLibraryPaths) gLibraryChoices.push_back(libraryChoice(widened(path), false));
  gLibraryChoices.push_back(libraryChoice(widened(fuzz::besideExecutable("no-such-dir/libpcsclite.so.1")), false));
  gLibraryChoices.push_back(libraryChoice(u"", true));
  // In modified UTF-8 the final U+0000 becomes the bytes C0 80, so the path does not end early as
  // a C string and does not name the full library.
  gLibraryChoices.push_back(libraryChoice(widened(gLibraryPaths[0]) + u'\0', false));
  gLibraryChoices.push_back(libraryChoice(widened(fuzz::besideExecutable("pcsc_fuzz")), false));
}

void callInitLib() {
  const unsigned s = takeByte();
  // Half of the byte values choose the full library, so that later calls often find their entry
  // points bound. The rest spread over the list: 0x80 is entry 0 again, 0x81 the first variant.
  const LibraryChoice& choice = gLibraryChoices[s < 0x80 ? 0 : (s - 0x80) % gLibraryChoices.size()];
  const bool nullPath = choice.nullPath;
  Name path;
  if (!nullPath) {
    path.string = gJvm->newString(choice.units);
    path.modifiedUtf8 = choice.modifiedUtf8;
  }
  fuzz::trace("initLib(" + (nullPath ? std::string("null") : path.modifiedUtf8) + ")" + fuzz::faults().planned());

  // What initLib must leave: the lookups up to the first missing one replace the globals.
  const Bound before = pcsc_fuzz::bound();
  Bound expected = before;
  const int missing = choice.missing;
  const bool loadable = choice.loadable;
  for (int i = 0; loadable && i < kSymbolCount; ++i) {
    expected.at[i] = choice.lookups[i];
    // The break comes after the copy, so the missing symbol's null is expected in the globals as
    // well. With symbol 2 missing, 0 and 1 are new, 2 is null, and 3 onwards keep what an earlier
    // initLib bound.
    if (i == missing) break;
  }

  Java_talvoric_smartcard_pcsc_Pcsc_initLib(gJvm->env(), nullptr, path.string);
  fuzz::checkJvm(*gJvm);
  const Bound after = pcsc_fuzz::bound();
  // Two outcomes are allowed after a JNI failure: nothing changed, when it struck before the
  // lookups, or the full expected set, when it struck later, as while an exception was being made.
  // Anything between them is an error.
  const bool same = std::equal(after.at, after.at + kSymbolCount, before.at);
  const bool asExpected = std::equal(after.at, after.at + kSymbolCount, expected.at);
  // Loading and looking up symbols must not run any of the library's functions.
  FUZZ_CHECK(fuzz::libCalls().empty(), "initLib called into the library");
  if (fired()) {
    FUZZ_CHECK(pending(), "a failed JNI call in initLib left nothing pending");
    FUZZ_CHECK(same || asExpected, "initLib bound a mix no lookup order gives");
    return;
  }
  FUZZ_CHECK(asExpected, "initLib's globals are not the lookups up to the first missing symbol");
  if (nullPath) {
    FUZZ_CHECK(gJvm->pendingException() != nullptr && gJvm->pendingException()->className == kNullPointer,
               fuzz::pendingText(*gJvm));
  } else if (!loadable) {
    FUZZ_CHECK(fuzz::pendingIs(*gJvm, kLinkError, "PC/SC lib+ not found"), fuzz::pendingText(*gJvm));
  } else if (missing >= 0) {
    const std::string message = std::string(kSymbolNames[missing]) + " missing in lib";
    FUZZ_CHECK(fuzz::pendingIs(*gJvm, kLinkError, message.c_str()), fuzz::pendingText(*gJvm));
  } else {
    expectNoException(nullptr);
  }
}

void callEstablishContext() {
  fuzz::trace("SCardEstablishContext()" + fuzz::faults().planned());
  const bool bound = pcsc_fuzz::bound().at[pcsc_fuzz::kEstablishContext] != nullptr;
  const jlong result = Java_talvoric_smartcard_pcsc_Pcsc_SCardEstablishContext(gJvm->env(), nullptr);
  fuzz::checkJvm(*gJvm);
  const LibCall* c = onlyCall(hostile::EstablishContext);
  if (!bound) {
    expectUnbound(c, "SCardEstablishContext missing in lib");
  } else {
    FUZZ_CHECK(c != nullptr, "SCardEstablishContext not called");
    FUZZ_CHECK(c->in[0] == SCARD_SCOPE_SYSTEM, "scope " + hex(c->in[0]));
    if (c->rv != 0) {
      expectFailureReported(*c, "SCardEstablishContext+ ");
    } else {
      FUZZ_CHECK(result == static_cast<jlong>(c->out[0]), "context " + hex(static_cast<std::uint64_t>(result)));
      expectNoException(c);
      // Kept for handleArg, so that later calls of this input can use a context the library really
      // gave out.
      gContext = result;
    }
  }
  // Holds for all ways to fail: an unbound entry point, an error from the library or a JNI
  // failure. The Java caller must not get a usable value along with an exception.
  if (pending()) FUZZ_CHECK(result == 0, "a context returned with an exception pending");
}

void callReleaseContext() {
  const jlong context = handleArg(false);
  fuzz::trace("SCardReleaseContext(" + hex(static_cast<std::uint64_t>(context)) + ")" + fuzz::faults().planned());
  const bool bound = pcsc_fuzz::bound().at[pcsc_fuzz::kReleaseContext] != nullptr;
  // The binding was read before this call, so the expectation rests on the state the bridge
  // started from. The other methods are checked in the same order.
  Java_talvoric_smartcard_pcsc_Pcsc_SCardReleaseContext(gJvm->env(), nullptr, context);
  fuzz::checkJvm(*gJvm);
  const LibCall* c = onlyCall(hostile::ReleaseContext);
  if (!bound) return expectUnbound(c, "SCardReleaseContext missing in lib");
  FUZZ_CHECK(c != nullptr && c->in[0] == asHandle(context), "context not passed whole");
  if (c->rv != 0) expectFailureReported(*c, "SCardReleaseContext+ ");
  else expectNoException(c);
}

// The bridge needs two library calls, one asking for the length and one filling a buffer of that
// length. Either may fail, and the second may report a different length from the first, so both
// records are checked.
void callListReaders() {
  const jlong context = handleArg(false);
  fuzz::trace("SCardListReaders(" + hex(static_cast<std::uint64_t>(context)) + ")" + fuzz::faults().planned());
  const bool bound = pcsc_fuzz::bound().at[pcsc_fuzz::kListReaders] != nullptr;
  const jstring result = Java_talvoric_smartcard_pcsc_Pcsc_SCardListReaders(gJvm->env(), nullptr, context);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == nullptr, "a reader list returned with an exception pending");
  const LibCall* query = onlyCall(hostile::ListReadersQuery);
  const LibCall* filling = onlyCall(hostile::ListReadersFill);
  if (!bound) {
    // Needed besides expectUnbound, which is given only the query's record and would not notice a
    // filling call.
    FUZZ_CHECK(filling == nullptr, "an unbound entry point was called");
    return expectUnbound(query, "SCardListReaders missing in lib");
  }
  FUZZ_CHECK(query != nullptr && query->in[0] == asHandle(context), "no length query with the context");
  if (query->rv != 0) {
    FUZZ_CHECK(filling == nullptr, "filled after a failed query");
    return expectFailureReported(*query, "SCardListReaders+ ");
  }
  const std::uint64_t queried = query->out[0];
  if (filling == nullptr) {
    // Refused (too long for a Java string) or the allocation failed.
    FUZZ_CHECK(result == nullptr && pending(), "no list and nothing pending after query " + hex(queried));
    // With no JNI failure, the one reason left to stop between the two calls is a length the
    // bridge refuses, such as 0x80000000. It is reported as lack of memory with code 0, since the
    // library itself returned no error.
    if (!fired()) FUZZ_CHECK(fuzz::pendingParse(*gJvm, "No mem for readerList", 0), fuzz::pendingText(*gJvm));
    return;
  }
  FUZZ_CHECK(queried <= kMaxReaderListLength, "filled a list of " + hex(queried) + " bytes");
  // The library must be told exactly the size it asked for, because a larger figure would let it
  // write past the buffer.
  FUZZ_CHECK(filling->in[1] == queried, "the filling call was given " + hex(filling->in[1]));
  if (filling->rv != 0) return expectFailureReported(*filling, "SCardListReaders+ ");
  // The list was filled but no string came back, so an exception has to explain it.
  if (result == nullptr) {
    FUZZ_CHECK(pending(), "no list and nothing pending");
    if (!fired()) FUZZ_CHECK(fuzz::pendingParse(*gJvm, "No mem for readerList", 0), fuzz::pendingText(*gJvm));
    return;
  }
  expectNoException(filling);
  // Cut to what both calls reported; one UTF-16 unit per byte, sign-extended.
  const std::u16string units = gJvm->utf16(result);
  // The smaller length counts. If the query says 20 and the filling call 50, the list has 20
  // units, as the buffer ends there; if the filling call says 12, it has 12.
  const std::uint64_t length = std::min(filling->out[0], queried);
  FUZZ_CHECK(units.size() == length, "list of " + std::to_string(units.size()) + " units, query " + hex(queried) +
                                         ", filled " + hex(filling->out[0]));
  // Contents are compared only where the library wrote something, since the length it reports can
  // be larger.
  const std::size_t known = std::min(units.size(), filling->wrote.size());
  for (std::size_t i = 0; i < known; ++i) {
    // The bridge widens bytes as signed values, so 0xE4 is expected as U+FFE4 and not U+00E4.
    // ASCII bytes keep their value.
    const char16_t unit = static_cast<char16_t>(static_cast<jchar>(static_cast<signed char>(filling->wrote[i])));
    FUZZ_CHECK(units[i] == unit, "unit " + std::to_string(i) + " is not the library's byte sign-extended");
  }
}

void callConnect() {
  const jlong context = handleArg(false);
  const Name name = readerNameArg();
  const jlong share = valueArg();
  const jlong protocols = valueArg();
  Longs active = longArrayArg();
  fuzz::trace("SCardConnect(" + hex(static_cast<std::uint64_t>(context)) + ", " +
              (name.string == nullptr ? "null" : "\"" + name.modifiedUtf8 + "\"") + ", " +
              hex(static_cast<std::uint64_t>(share)) + ", " + hex(static_cast<std::uint64_t>(protocols)) + ", " +
              (active.array == nullptr ? "null" : "long[" + std::to_string(active.model.size()) + "]") + ")" +
              fuzz::faults().planned());
  const bool bound = pcsc_fuzz::bound().at[pcsc_fuzz::kConnect] != nullptr;
  const jlong result = Java_talvoric_smartcard_pcsc_Pcsc_SCardConnect(gJvm->env(), nullptr, context, name.string,
                                                                      share, protocols, active.array);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == 0, "a card handle returned with an exception pending");
  const LibCall* c = onlyCall(hostile::Connect);
  if (c == nullptr) {
    FUZZ_CHECK(result == 0 && pending(), "no connection and nothing pending");
    checkLongs(active, "the active protocol written without a connection");
    if (fired()) return;
    // These tests follow the order in which the bridge must refuse: a null name wins over an
    // unbound entry point, and that over a bad out-array. Input with several faults at once must
    // give the first one's exception.
    if (name.string == nullptr) {
      FUZZ_CHECK(gJvm->pendingException()->className == kNullPointer, fuzz::pendingText(*gJvm));
    } else if (!bound) {
      expectUnbound(c, "SCardConnect missing in lib");
    } else {
      // A null or empty out-array has to be refused before connecting, so no card handle is opened
      // that the Java caller would not receive. SCardReconnect differs: there an empty array is
      // noticed after the call.
      FUZZ_CHECK(active.array == nullptr || active.model.empty(), "connect not called");
      FUZZ_CHECK(gJvm->pendingException()->className == (active.array == nullptr ? kNullPointer : kIndexError),
                 fuzz::pendingText(*gJvm));
    }
    return;
  }
  FUZZ_CHECK(bound && name.string != nullptr && active.array != nullptr && !active.model.empty(),
             "connected without a name, an entry point or an out-array");
  // Compared by length as well as content, so a name cut short or converted differently fails
  // here.
  FUZZ_CHECK(std::string(c->got.begin(), c->got.end()) == name.modifiedUtf8, "reader name bytes differ");
  // The context must arrive whole and the other two narrowed: a share mode of 0x100000002 reaches
  // the library as 2.
  FUZZ_CHECK(c->in[0] == asHandle(context) && c->in[1] == low32(share) && c->in[2] == low32(protocols),
             "arguments not passed as context and low 32 bits");
  if (c->rv != 0) {
    expectFailureReported(*c, "SCardConnect+ ");
    FUZZ_CHECK(result == 0, "a handle after a failed connect");
  } else {
    expectNoException(c);
    FUZZ_CHECK(result == static_cast<jlong>(c->out[0]), "card handle " + hex(static_cast<std::uint64_t>(result)));
    // Only element 0 changes. After a failed connect the model is left alone, so the final check
    // then requires the array to be untouched.
    active.model[0] = zeroExtended(c->out[1]);
    gCard = result;
  }
  checkLongs(active, "active protocol array");
}

// Expected order in the bridge: the entry point, then a null array, then the library call, and
// last the write to the array. An unbound entry point therefore gives the link error even if the
// array is null.
void callReconnect() {
  const jlong card = handleArg(true);
  const jlong share = valueArg();
  const jlong protocols = valueArg();
  const jlong initialization = valueArg();
  Longs active = longArrayArg();
  fuzz::trace("SCardReconnect(" + hex(static_cast<std::uint64_t>(card)) + ", ..., " +
              (active.array == nullptr ? "null" : "long[" + std::to_string(active.model.size()) + "]") + ")" +
              fuzz::faults().planned());
  const bool bound = pcsc_fuzz::bound().at[pcsc_fuzz::kReconnect] != nullptr;
  Java_talvoric_smartcard_pcsc_Pcsc_SCardReconnect(gJvm->env(), nullptr, card, share, protocols, initialization,
                                                   active.array);
  fuzz::checkJvm(*gJvm);
  const LibCall* c = onlyCall(hostile::Reconnect);
  if (!bound) {
    checkLongs(active, "written by an unbound reconnect");
    return expectUnbound(c, "SCardReconnect missing in lib");
  }
  if (active.array == nullptr) {
    FUZZ_CHECK(c == nullptr && pending(), "reconnected for a null out-array");
    if (!fired()) FUZZ_CHECK(gJvm->pendingException()->className == kNullPointer, fuzz::pendingText(*gJvm));
    return;
  }
  FUZZ_CHECK(c != nullptr, "reconnect not called");
  FUZZ_CHECK(c->in[0] == asHandle(card) && c->in[1] == low32(share) && c->in[2] == low32(protocols) &&
                 c->in[3] == low32(initialization),
             "arguments not passed as handle and low 32 bits");
  if (c->rv != 0) {
    expectFailureReported(*c, "SCardReconnect+ ");
  } else if (active.model.empty()) {
    // The library has already reconnected by now, and the index error comes from writing element 0
    // of an array that has none.
    FUZZ_CHECK(pending() && gJvm->pendingException()->className == kIndexError, fuzz::pendingText(*gJvm));
  } else {
    expectNoException(c);
    active.model[0] = zeroExtended(c->out[0]);
  }
  checkLongs(active, "active protocol array");
}

// Disconnect, BeginTransaction and EndTransaction: a handle, maybe a disposition, a code.
void callCardOnly(int fn) {
  const jlong card = handleArg(true);
  // BeginTransaction takes no disposition, so no input bytes are spent on one; the 0 appears just
  // in the trace.
  const jlong disposition = fn == hostile::BeginTransaction ? 0 : valueArg();
  const char* names[] = {"SCardDisconnect", "SCardBeginTransaction", "SCardEndTransaction"};
  // The index selects from both the name and the symbol array, which must keep the same order.
  const int index = fn == hostile::Disconnect ? 0 : fn == hostile::BeginTransaction ? 1 : 2;
  fuzz::trace(std::string(names[index]) + "(" + hex(static_cast<std::uint64_t>(card)) + ", " +
              hex(static_cast<std::uint64_t>(disposition)) + ")" + fuzz::faults().planned());
  const pcsc_fuzz::Symbol symbols[] = {pcsc_fuzz::kDisconnect, pcsc_fuzz::kBeginTransaction,
                                       pcsc_fuzz::kEndTransaction};
  const bool bound = pcsc_fuzz::bound().at[symbols[index]] != nullptr;
  JNIEnv* env = gJvm->env();
  if (index == 0) Java_talvoric_smartcard_pcsc_Pcsc_SCardDisconnect(env, nullptr, card, disposition);
  else if (index == 1) Java_talvoric_smartcard_pcsc_Pcsc_SCardBeginTransaction(env, nullptr, card);
  else Java_talvoric_smartcard_pcsc_Pcsc_SCardEndTransaction(env, nullptr, card, disposition);
  fuzz::checkJvm(*gJvm);
  const LibCall* c = onlyCall(fn);
  const std::string name = names[index];
  if (!bound) return expectUnbound(c, (name + " missing in lib").c_str());
  FUZZ_CHECK(c != nullptr && c->in[0] == asHandle(card), "card handle not passed whole");
  if (index != 1) FUZZ_CHECK(c->in[1] == low32(disposition), "disposition " + hex(c->in[1]));
  if (c->rv != 0) expectFailureReported(*c, (name + "+ ").c_str());
  else expectNoException(c);
}

void callTransmit() {
  const jlong card = handleArg(true);
  const jlong protocol = protocolArg();
  const Bytes command = commandArg();
  fuzz::trace("SCardTransmit(" + hex(static_cast<std::uint64_t>(card)) + ", " +
              hex(static_cast<std::uint64_t>(protocol)) + ", " +
              (command.array == nullptr ? "null" : "byte[" + std::to_string(command.before.size()) + "]") + ")" +
              fuzz::faults().planned());
  // The whole table is copied because two entries matter here: the transmit function and the
  // protocol's send structure, either of which may be missing.
  const Bound bound = pcsc_fuzz::bound();
  const jbyteArray result = Java_talvoric_smartcard_pcsc_Pcsc_SCardTransmit(gJvm->env(), nullptr, card, protocol,
                                                                            command.array);
  fuzz::checkJvm(*gJvm);
  if (command.array != nullptr) {
    // The bridge must work on the command without changing the caller's array, whatever the
    // outcome of the call.
    FUZZ_CHECK(gJvm->bytes(command.array) == command.before, "the command array changed");
  }
  if (pending()) FUZZ_CHECK(result == nullptr, "a response returned with an exception pending");
  const LibCall* c = onlyCall(hostile::Transmit);
  // The whole 64-bit value selects the structure.
  struct Choice {
    jlong protocol;
    int pci;
    const char* missing;
  };
  constexpr Choice kChoices[] = {{SCARD_PROTOCOL_T0, pcsc_fuzz::kT0Pci, "g_rgSCardT0Pci missing in lib"},
                                 {SCARD_PROTOCOL_T1, pcsc_fuzz::kT1Pci, "g_rgSCardT1Pci missing in lib"},
                                 {SCARD_PROTOCOL_RAW, pcsc_fuzz::kRawPci, "g_rgSCardRawPci missing in lib"}};
  int pci = -1;
  const char* pciMissing = nullptr;
  for (const Choice& choice : kChoices) {
    // Compares all 64 bits, so 0x100000001 matches nothing although its low half is T0. With no
    // match the index stays -1, which marks an illegal protocol below.
    if (choice.protocol != protocol) continue;
    pci = choice.pci;
    pciMissing = choice.missing;
  }
  if (c == nullptr) {
    FUZZ_CHECK(result == nullptr && pending(), "no transmit and nothing pending");
    if (fired()) return;
    // The order is part of the check: null command, unbound function, illegal protocol, missing
    // structure. A null command with an illegal protocol must give the null pointer exception.
    if (command.array == nullptr) {
      FUZZ_CHECK(gJvm->pendingException()->className == kNullPointer, fuzz::pendingText(*gJvm));
    } else if (bound.at[pcsc_fuzz::kTransmit] == nullptr) {
      expectUnbound(c, "SCardTransmit missing in lib");
    } else if (pci < 0) {
      // The protocol is refused on its full value, but the exception has room for 32 bits only:
      // 0x100000002 is illegal and is reported with code 2.
      FUZZ_CHECK(fuzz::pendingParse(*gJvm, "SCardTransmit illegal prot", static_cast<jint>(low32(protocol))),
                 fuzz::pendingText(*gJvm));
    } else {
      FUZZ_CHECK(bound.at[pci] == nullptr, "transmit not called");
      expectUnbound(c, pciMissing);
    }
    return;
  }
  FUZZ_CHECK(command.array != nullptr && bound.at[pcsc_fuzz::kTransmit] != nullptr && pci >= 0 &&
                 bound.at[pci] != nullptr,
             "transmitted without a command, an entry point, a legal protocol or its structure");
  // Compares addresses: the library must get its own exported structure and not a copy made by the
  // bridge.
  FUZZ_CHECK(c->inPointer[0] == bound.at[pci], "the send structure is not the protocol's");
  FUZZ_CHECK(c->inPointer[1] == nullptr, "a receive structure was passed");
  FUZZ_CHECK(c->in[0] == asHandle(card), "card handle not passed whole");
  // The length and the bytes received are checked apart, since the library could be given a wrong
  // length with the right data.
  FUZZ_CHECK(c->in[1] == command.before.size() && c->got == command.before, "the library got another command");
  FUZZ_CHECK(c->in[2] == kReceiveBufferSize, "receive length given " + hex(c->in[2]));
  if (c->rv != 0) return expectFailureReported(*c, "SCardTransmit+ ");
  // After the library has succeeded, only a JNI failure while the response array was being made
  // can excuse a missing result.
  if (result == nullptr) {
    FUZZ_CHECK(fired() && pending(), "no response after success: " + describe(c));
    return;
  }
  expectNoException(c);
  checkBytesResult(result, *c, c->out[0], kReceiveBufferSize);
}

// Like SCardTransmit, but with no protocol to choose, and with the entry point tested before the
// command. An unbound function with a null command therefore gives the link error here and the
// null pointer exception there.
void callControl() {
  const jlong card = handleArg(true);
  const jlong controlCode = valueArg();
  const Bytes command = commandArg();
  fuzz::trace("SCardControl(" + hex(static_cast<std::uint64_t>(card)) + ", " +
              hex(static_cast<std::uint64_t>(controlCode)) + ", " +
              (command.array == nullptr ? "null" : "byte[" + std::to_string(command.before.size()) + "]") + ")" +
              fuzz::faults().planned());
  const bool bound = pcsc_fuzz::bound().at[pcsc_fuzz::kControl] != nullptr;
  const jbyteArray result = Java_talvoric_smartcard_pcsc_Pcsc_SCardControl(gJvm->env(), nullptr, card, controlCode,
                                                                           command.array);
  fuzz::checkJvm(*gJvm);
  if (command.array != nullptr) {
    FUZZ_CHECK(gJvm->bytes(command.array) == command.before, "the command array changed");
  }
  if (pending()) FUZZ_CHECK(result == nullptr, "a response returned with an exception pending");
  const LibCall* c = onlyCall(hostile::Control);
  if (c == nullptr) {
    FUZZ_CHECK(result == nullptr && pending(), "no control and nothing pending");
    if (fired()) return;
    if (!bound) {
      const fakejni::ExceptionInfo* e = gJvm->pendingException();
      // Searching backwards from position 0 finds only a match at the very start, so this is a
      // prefix test, and the rest of the message is free to vary.
      FUZZ_CHECK(e->className == kLinkError && e->message.rfind("SCardControl(132) cannot be called", 0) == 0,
                 fuzz::pendingText(*gJvm));
    } else {
      FUZZ_CHECK(command.array == nullptr && gJvm->pendingException()->className == kNullPointer,
                 fuzz::pendingText(*gJvm));
    }
    return;
  }
  FUZZ_CHECK(bound && command.array != nullptr, "control called without entry point or command");
  FUZZ_CHECK(c->in[0] == asHandle(card) && c->in[1] == low32(controlCode), "handle or control code not passed");
  FUZZ_CHECK(c->in[2] == command.before.size() && c->got == command.before, "the library got another command");
  FUZZ_CHECK(c->in[3] == kReceiveBufferSize, "receive length given " + hex(c->in[3]));
  if (c->rv != 0) return expectFailureReported(*c, "SCardControl+ ");
  if (result == nullptr) {
    FUZZ_CHECK(fired() && pending(), "no response after success: " + describe(c));
    return;
  }
  expectNoException(c);
  checkBytesResult(result, *c, c->out[0], kReceiveBufferSize);
}

// The library reports the ATR, the state and the protocol. The ATR is returned and the other two
// go into out-arrays, so the checks follow which of the arrays were written, and in what order.
void callStatus() {
  const jlong card = handleArg(true);
  Longs state = longArrayArg();
  // One byte value in eight passes the same Java array for both outputs, where the order of the
  // two writes decides what remains.
  const bool alias = takeByte() % 8 == 7;
  // The copied struct refers to the same Java array but has its own model, so the two models must
  // be kept equal by hand below.
  Longs protocol = alias ? state : longArrayArg();
  fuzz::trace("SCardStatus(" + hex(static_cast<std::uint64_t>(card)) + ", " +
              (state.array == nullptr ? "null" : "long[" + std::to_string(state.model.size()) + "]") + ", " +
              (alias ? "the same array" : protocol.array == nullptr ? "null" : "long[" + std::to_string(protocol.model.size()) + "]") +
              ")" + fuzz::faults().planned());
  const bool bound = pcsc_fuzz::bound().at[pcsc_fuzz::kStatus] != nullptr;
  const jbyteArray result = Java_talvoric_smartcard_pcsc_Pcsc_SCardStatus(gJvm->env(), nullptr, card, state.array,
                                                                          protocol.array);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == nullptr, "an ATR returned with an exception pending");
  const LibCall* c = onlyCall(hostile::Status);
  // Comes before the test for null arrays, so an unbound entry point gives the link error even
  // when an array is null, and neither array may have been written.
  if (!bound) {
    checkLongs(state, "state written by an unbound status");
    checkLongs(protocol, "protocol written by an unbound status");
    return expectUnbound(c, "SCardStatus missing in lib");
  }
  if (state.array == nullptr || protocol.array == nullptr) {
    FUZZ_CHECK(c == nullptr && pending(), "status called for a null out-array");
    if (!fired()) FUZZ_CHECK(gJvm->pendingException()->className == kNullPointer, fuzz::pendingText(*gJvm));
    checkLongs(state, "state array");
    checkLongs(protocol, "protocol array");
    return;
  }
  FUZZ_CHECK(c != nullptr && c->in[0] == asHandle(card), "status not called with the handle");
  // The library must be told the true sizes of the bridge's two buffers, or it could write past
  // their ends.
  FUZZ_CHECK(c->in[1] == kReaderNameBufferSize && c->in[2] == kAtrBufferSize,
             "buffer lengths given " + hex(c->in[1]) + " " + hex(c->in[2]));
  if (c->rv != 0) {
    expectFailureReported(*c, "SCardStatus+ ");
    checkLongs(state, "state written after a failure");
    checkLongs(protocol, "protocol written after a failure");
    return;
  }
  // The protocol first, then the state; an empty array stops there with its index error.
  bool stopped = false;
  for (Longs* out : {&protocol, &state}) {
    // With a usable protocol array and an empty state array, the protocol has been written by the
    // time the error occurs, and that write must remain.
    if (out->model.empty()) {
      stopped = true;
      break;
    }
    out->model[0] = zeroExtended(out == &protocol ? c->out[2] : c->out[1]);
    // With one shared array the state is written last and wins: protocol 2 and state 0x34 leave
    // 0x34 in element 0.
    if (alias) state.model = protocol.model = out->model;
  }
  // Done before looking at stopped, so that arrays written in part are checked as well.
  checkLongs(protocol, "protocol array");
  checkLongs(state, "state array");
  if (stopped) {
    FUZZ_CHECK(result == nullptr && pending() && gJvm->pendingException()->className == kIndexError,
               fuzz::pendingText(*gJvm));
    return;
  }
  // Both outputs have been delivered at this point, so a missing ATR can come only from a JNI
  // failure while its array was being made.
  if (result == nullptr) {
    FUZZ_CHECK(fired() && pending(), "no ATR after success: " + describe(c));
    return;
  }
  expectNoException(c);
  checkBytesResult(result, *c, c->out[0], kAtrBufferSize);
}

}  // namespace

// One-time setup, whose order matters: the paths are collected, the libraries loaded for good, and
// only then are the expected lookups recorded.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceStdout();
  // One fake JVM serves the whole run and is reset between calls instead of being made anew.
  gJvm = new Jvm();
  gLibraryPaths.push_back(fuzz::besideExecutable("libhostilepcsc.so"));
  for (int i = 0; i < kSymbolCount; ++i) {
    // The file name contains the symbol the variant lacks, so path i + 1 is the library without
    // kSymbolNames[i].
    gLibraryPaths.push_back(fuzz::besideExecutable(std::string("libhostilepcsc_no_") + kSymbolNames[i] + ".so"));
  }
  // Loaded once and kept: the entry points stay valid across inputs.
  for (const std::string& path : gLibraryPaths) {
    // The handle is dropped on purpose so that the library stays loaded. A variant that cannot be
    // loaded stops the run, because otherwise its missing symbol would go untested without notice.
    if (dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "pcsc_fuzz: cannot load %s: %s\n", path.c_str(), dlerror());
      std::abort();
    }
  }
  // Must follow the loop above: libraryChoice closes its own handle, and the addresses it records
  // depend on the reference kept there.
  makeLibraryChoices();
  pcsc_calls_fuzz::initialize();
  return 0;
}

// Runs one sequence of calls. Bindings and handles carry over from call to call within an input
// but not between inputs, so a failing input can be repeated by itself.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::beginInput(data, size);
  // Clears what an earlier input bound. Until initLib is chosen, the Pcsc methods are therefore
  // tested with unbound entry points.
  pcsc_fuzz::unbindAll();
  pcsc_calls_fuzz::beginInput();
  gContext = 0;
  gCard = 0;
  // Ends early once the input is used up.
  for (int n = 0; n < kMaxCallsPerInput && fuzz::inputLeft(); ++n) {
    // Each call starts with no pending exception and a fresh heap, so what the checks find
    // afterwards was caused by this call.
    gJvm->reset();
    // 0 to 11: Pcsc's natives; above: the provider's own (PcscCalls).
    const unsigned method = takeByte() % (12 + pcsc_calls_fuzz::kMethods);
    // The plan byte is read before the method's arguments, which fixes the order of bytes in the
    // input. Changing it would give saved inputs another meaning.
    fuzz::faults().plan(takeByte());
    fuzz::faults().install(*gJvm);
    // Empties the record of library calls, so that onlyCall sees those of the coming method alone.
    fuzz::clearLibCalls();
    switch (method) {
      case 0: callInitLib(); break;
      case 1: callEstablishContext(); break;
      case 2: callReleaseContext(); break;
      case 3: callListReaders(); break;
      case 4: callConnect(); break;
      case 5: callReconnect(); break;
      case 6: callCardOnly(hostile::Disconnect); break;
      case 7: callCardOnly(hostile::BeginTransaction); break;
      case 8: callCardOnly(hostile::EndTransaction); break;
      case 9: callTransmit(); break;
      case 10: callControl(); break;
      case 11: callStatus(); break;
      // Subtracting 12 makes the provider's methods count from 0. A new case for Pcsc means
      // raising the 12 both here and where the method is chosen.
      default: pcsc_calls_fuzz::call(*gJvm, method - 12); break;
    }
  }
  gJvm->reset();  // the fake JVM's heap goes with the input
  fuzz::endInput();
  return 0;
}
