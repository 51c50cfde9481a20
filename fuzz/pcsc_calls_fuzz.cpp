// The provider's own natives (PcscCalls) in the PC/SC fuzz target: each call with arguments
// from the input, against the hostile library, checked against what the library did. Receive
// areas of any size the natives take, reader lists and attributes of any reported length,
// reader states with any ATR length: nothing read past a buffer (the sanitizers), the answer
// what the library wrote, cut to what was offered.

#include <dlfcn.h>
#include <winscard.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Harness.h"
#include "pcsc_calls_bridge.h"
#include "utf8.h"

namespace pcsc_calls_fuzz {

namespace {

using fakejni::Jvm;
using fuzz::LibCall;
using fuzz::onlyCall;
using fuzz::take;
using fuzz::takeByte;

// The class names and messages here and in the checks below are matched against the pending
// exception, so rewording one in the natives needs the same change in this file.
constexpr const char* kLinkError = "java/lang/UnsatisfiedLinkError";
constexpr const char* kNullPointer = "java/lang/NullPointerException";
constexpr const char* kIllegalArgument = "java/lang/IllegalArgumentException";
constexpr const char* kUnbound = "no PC/SC library is bound: PcscCalls.bind comes first";
// The largest receive size the natives must accept: 65538 goes through to the library, 65539 has
// to be refused.
constexpr jint kMaxReceive = 65538;
// Used twice: as the ATR length that status must offer the library, and as the cut for an ATR
// whose reported length is larger.
constexpr std::uint64_t kAtrArray = MAX_ATR_SIZE;
// The first fill of a reader list must offer exactly this much. A success that reports 2049 bytes
// therefore counts as a list that did not fit, while 2048 still fits.
constexpr std::uint64_t kListOnStack = 2048;
constexpr std::uint64_t kAttributeOnStack = 1024;
// Return codes are cut to 32 bits before they are compared with these, so 0x80100008 matches
// whether or not it arrived sign-extended to 64 bits.
constexpr std::uint32_t kInsufficientBuffer = 0x80100008;
constexpr std::uint32_t kTimeout = 0x8010000A;
constexpr std::uint32_t kNoReaders = 0x8010002E;
// Flags that bind returns, one for each optional entry point found. A library that lacks only
// SCardCancel gives 1 + 4 = 5.
constexpr jint kHasGetStatusChange = 1, kHasCancel = 2, kHasGetAttrib = 4;

// The required entry points in bind's order.
const char* const kRequired[] = {"SCardEstablishContext", "SCardReleaseContext", "SCardListReaders",
                                 "SCardConnect",          "SCardReconnect",      "SCardDisconnect",
                                 "SCardBeginTransaction", "SCardEndTransaction", "SCardStatus",
                                 "SCardTransmit",         "SCardControl"};

// One path bind may be given, and what binding it gives.
struct Choice {
  // Tells a null path from an empty one, since path is empty in both cases. When it is set, the
  // remaining fields keep their defaults.
  bool nullPath = false;
  std::string path;
  bool loadable = false;
  std::string missing;  // the first required entry point it lacks
  // Filled in for a loadable library even when a required entry point is missing, but compared
  // only after a bind that should succeed.
  jint bits = 0;
};
// Filled once by initialize and not changed afterwards. The first element has to stay the complete
// library, because callBind takes it for half of its selector values.
std::vector<Choice> gChoices;

// Set at the start of each call, since the helpers and checks below reach the JVM through it and
// not through a parameter.
Jvm* gJvm = nullptr;
// This and the next three variables model what the natives should hold. They carry over from one
// call to the next within an input, and beginInput resets them.
bool gBound = false;
jint gBits = 0;
// The last context that establishContext returned, 0 before that. Releasing it does not clear it,
// so later calls can also pass a context already released.
jlong gContext = 0;
jlong gCard = 0;

// Works out what bind should do with a path by probing the library directly, so that the
// expectation does not come from the code being tested.
Choice choiceFor(const std::string& path, bool nullPath) {
  Choice c;
  c.nullPath = nullPath;
  c.path = path;
  if (nullPath) return c;
  // Lazy binding leaves functions unresolved until they are called, and local scope keeps this
  // library's symbols from satisfying lookups made by libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  c.loadable = handle != nullptr;
  if (handle == nullptr) return c;
  for (const char* name : kRequired) {
    // The search stops at the first gap because bind's message names that one. If both SCardStatus
    // and SCardControl were absent, SCardStatus would be expected.
    if (dlsym(handle, name) == nullptr) {
      c.missing = name;
      break;
    }
  }
  // Only these three are optional. A symbol that is neither here nor in kRequired plays no part in
  // the expectation, so a library without it is still expected to bind.
  c.bits = (dlsym(handle, "SCardGetStatusChange") != nullptr ? kHasGetStatusChange : 0) |
           (dlsym(handle, "SCardCancel") != nullptr ? kHasCancel : 0) |
           (dlsym(handle, "SCardGetAttrib") != nullptr ? kHasGetAttrib : 0);
  dlclose(handle);
  return c;
}

std::string hex(std::uint64_t value) {
  // The longest text is "0x", 16 digits and the terminating zero, 19 characters in all.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

bool pending() { return gJvm->pendingException() != nullptr; }
// True once a planned JNI failure has struck. Which exception is pending can then no longer be
// predicted, so the checks drop the exact class and message and ask for less.
bool fired() { return fuzz::faults().fired(); }
// Goes through SCARDHANDLE so that the expected value has the width and sign extension of the
// platform's handle type, as the library would see it.
std::uint64_t asHandle(jlong value) { return static_cast<std::uint64_t>(static_cast<SCARDHANDLE>(value)); }
// The code as Java sees it, the low 32 bits as a signed number: 0x80100008 becomes -2146435064.
jint code(const LibCall& c) { return static_cast<jint>(static_cast<std::uint32_t>(c.rv)); }

// Before the library is called: nothing bound, or an optional call the library lacks.
bool callable(bool present, const char* missingMessage) {
  // Callers ask this after the native has returned and before they look at its arguments, because
  // a missing binding outranks a bad argument: connect with a null name and nothing bound must
  // give the link error.
  if (gBound && present) return true;
  FUZZ_CHECK(fuzz::libCalls().empty(), "the library was called through an entry point not bound");
  FUZZ_CHECK(pending(), "no link error for an entry point not bound");
  if (!fired()) {
    // With nothing bound the general message is expected even for an optional call. The message
    // about the missing function needs a bound library that lacks it.
    FUZZ_CHECK(fuzz::pendingIs(*gJvm, kLinkError, gBound ? missingMessage : kUnbound), fuzz::pendingText(*gJvm));
  }
  return false;
}

// A refusal before the library is called.
void expectRefused(const char* className, const char* message) {
  // A refused argument must be caught before the library sees anything, so even one recorded call
  // is a failure here.
  FUZZ_CHECK(fuzz::libCalls().empty(), "the library was called for a refused call");
  FUZZ_CHECK(pending(), std::string("nothing pending; expected ") + className);
  if (!fired()) FUZZ_CHECK(fuzz::pendingIs(*gJvm, className, message), fuzz::pendingText(*gJvm));
}

// The library's result: its failure as ParseException(function, code), else nothing pending
// unless a JNI failure got in the way of the answer.
bool expectResult(const LibCall* c, const char* function) {
  FUZZ_CHECK(c != nullptr, std::string(function) + " not called");
  // The whole value is tested, not its low 32 bits. A return value of 0x100000000 is a failure
  // although the code reported for it is 0.
  if (c->rv != 0) {
    FUZZ_CHECK(pending(), std::string("a failure of ") + function + " was not reported");
    if (!fired()) FUZZ_CHECK(fuzz::pendingParse(*gJvm, function, code(*c)), fuzz::pendingText(*gJvm));
    return false;
  }
  if (!fired()) FUZZ_CHECK(!pending(), "exception after success: " + fuzz::pendingText(*gJvm));
  // False also after a library success when a JNI failure left an exception, so that callers do
  // not compare a value that never reached Java.
  return !pending();
}

// An answer larger than the JVM's heap holds: the JVM's own OutOfMemoryError and no value.
// True when that is the case and was checked.
bool heapRefused(jobject result, std::uint64_t bytes) {
  // After an injected failure the error may be a different one, so the case is left to the
  // caller's general checks.
  if (bytes <= fakejni::kMaxObjectBytes || fired()) return false;
  FUZZ_CHECK(result == nullptr && fuzz::pendingIs(*gJvm, "java/lang/OutOfMemoryError", "Java heap space"),
             "an answer of " + hex(bytes) + " bytes: " + fuzz::pendingText(*gJvm));
  return true;
}

// An answer: as long as reported, never more than offered, and what the library wrote.
void expectBytes(jbyteArray result, const LibCall& c, std::uint64_t reported, std::uint64_t offered) {
  FUZZ_CHECK(result != nullptr, "no answer after success");
  const std::vector<std::uint8_t> got = gJvm->bytes(result);
  // With 300 bytes reported and 258 offered, the answer must have 258; with 10 reported, it must
  // have 10.
  FUZZ_CHECK(got.size() == std::min(reported, offered),
             "answer of " + std::to_string(got.size()) + " bytes, reported " + hex(reported) + ", offered " + hex(offered));
  // The library may report more than it wrote. With 200 reported and 10 written, only the first 10
  // bytes have a known value, so the comparison stops there.
  const std::size_t known = std::min(got.size(), c.wrote.size());
  FUZZ_CHECK(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(known), c.wrote.begin()),
             "answer differs from what the library wrote");
}

// --- Arguments.
constexpr jlong kBoundaryValues[] = {0, -1, 0xFFFFFFFF, 0x100000000, 0x80000000, INT64_MIN, INT64_MAX};

// Picks the last handle of the right kind, the last of the other kind, any 64 bits, or a boundary
// value. The natives must pass each of them on unchanged, as judging handles is the library's
// task.
jlong handleArg(bool card) {
  switch (takeByte() % 4) {
    case 0: return card ? gCard : gContext;
    case 1: return card ? gContext : gCard;
    case 2: return static_cast<jlong>(take(8));
    default: return kBoundaryValues[takeByte() % (sizeof kBoundaryValues / sizeof kBoundaryValues[0])];
  }
}

// The range 0 to 7 covers the usual PC/SC share modes, dispositions and the T=0 and T=1 protocol
// bits. -1 sets all 32 bits, which shows up a value sign-extended on its way to the library.
jint intArg() {
  switch (takeByte() % 3) {
    case 0: return static_cast<jint>(takeByte() % 8);
    case 1: return -1;
    default: return static_cast<jint>(take(4));
  }
}

// A receive area's size: at and around the stack's and the natives' limits, or anything.
jint receiveSizeArg() {
  constexpr jint kSizes[] = {0, 1, 2, 258, 8193, 8194, 8195, 65537, 65538, 65539, -1, INT32_MIN, INT32_MAX};
  switch (takeByte() % 3) {
    case 0: return kSizes[takeByte() % (sizeof kSizes / sizeof kSizes[0])];
    // The sum runs from 0 to 65535 + 3 = 65538, which is exactly the range up to kMaxReceive.
    case 1: return static_cast<jint>(take(2)) + static_cast<jint>(takeByte() % 4);
    default: return static_cast<jint>(take(4));
  }
}

// A null array stands for a null command and differs from an empty one. The copy in before serves
// two checks: the library received these bytes, and the Java array still holds them afterwards.
struct Bytes {
  jbyteArray array = nullptr;
  std::vector<std::uint8_t> before;
};

Bytes commandArg() {
  Bytes b;
  const unsigned s = takeByte();
  if (s == 0xFF) return b;
  // Selectors below 0xF0 are the length itself, 0 to 239. Those from 0xF0 to 0xFE read a two-byte
  // length of at most 4095, and 0xFF has already returned null.
  const std::size_t length = s >= 0xF0 ? take(2) % 4096 : s;
  const unsigned seed = takeByte();
  b.before.resize(length);
  // The pattern wraps at 256: a seed of 250 gives 250, 253, 0, 3. Neighbouring bytes differ, so a
  // shifted or repeated copy is noticed.
  for (std::size_t i = 0; i < length; ++i) b.before[i] = static_cast<std::uint8_t>(seed + 3 * i);
  b.array = gJvm->newByteArray(b.before);
  return b;
}

// An int[] of 0 to 3 elements, or null (-1).
struct Ints {
  jintArray array = nullptr;
  int length = -1;
};

Ints intsArg(int usual) {
  Ints i;
  const unsigned s = takeByte() % 8;
  // For a usual length of 2, selector 0 gives null, 1 and 2 give lengths 0 and 1, 3 gives 3, and 4
  // to 7 give 2. Null, too short, too long and exact arrays all occur, the exact one half the
  // time.
  i.length = s == 0 ? -1 : s <= 2 ? static_cast<int>(s) - 1 : s == 3 ? usual + 1 : usual;
  // Each element starts as -7, a marker by which the callers see whether a native wrote to the
  // array when it should not have.
  if (i.length >= 0) i.array = gJvm->newIntArray(std::vector<jint>(static_cast<std::size_t>(i.length), -7));
  return i;
}

// A name: plain, empty, with characters beyond the BMP or lone surrogates, with U+0000, or any
// units at all; null as nullName.
std::u16string nameUnits(bool* nullName) {
  *nullName = false;
  switch (takeByte() % 6) {
    case 0: return u"Hostile Reader 0";
    case 1: *nullName = true; return u"";
    // The low surrogate comes before the high one and an x follows, so the two do not form a pair
    // and each stays alone.
    case 2: return std::u16string(u"R\u00e4\U0001F600") + u'\xDC80' + u'\xD800' + u"x";
    case 3: return u"";
    // The explicit length of 2 keeps the U+0000 in the string; without it the literal would end
    // after the R.
    case 4: return std::u16string(u"R\0", 2);
    default: {
      std::u16string units;
      const unsigned n = takeByte() % 32;
      for (unsigned i = 0; i < n; ++i) units += static_cast<char16_t>(take(2));
      return units;
    }
  }
}

// What the library must receive of a name: the bridge's own UTF-8.
std::string encoded(const std::u16string& units) {
  // Room for the longest encoding of each unit. The extra byte keeps the buffer from being empty
  // for an empty name.
  std::vector<unsigned char> bytes(units.size() * utf8::kMaxBytesPerUnit + 1);
  const std::size_t n = utf8::encode(reinterpret_cast<const jchar*>(units.data()), units.size(), bytes.data());
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// --- The calls.

void callBind() {
  const unsigned s = takeByte();
  // Half of the selectors take the complete library, so that many inputs get past bind. The rest
  // go round the list: 0x82 picks the element at index 2.
  const Choice& choice = gChoices[s < 0x80 ? 0 : (s - 0x80) % gChoices.size()];
  fuzz::trace("PcscCalls.bind(" + (choice.nullPath ? std::string("null") : choice.path) + ")" + fuzz::faults().planned());
  const jint bits = Java_talvoric_smartcard_pcsc_PcscCalls_bind(
      gJvm->env(), nullptr, choice.nullPath ? nullptr : gJvm->newString(std::u16string(choice.path.begin(), choice.path.end())));
  fuzz::checkJvm(*gJvm);
  // Binding may only look symbols up; a recorded call would mean that it ran one of them.
  FUZZ_CHECK(fuzz::libCalls().empty(), "bind called into the library");
  if (pending()) FUZZ_CHECK(bits == 0, "bind's bits with an exception pending");
  const bool binds = !choice.nullPath && choice.loadable && choice.missing.empty();
  if (fired()) {
    FUZZ_CHECK(pending(), "a failed JNI call in bind left nothing pending");
    // The references may have been taken or not; a library is bound only where it could be.
    return;
  }
  // The cases go from the earliest obstacle to the latest: no path, a library that does not load,
  // one without a required entry point, and then success.
  if (choice.nullPath) {
    FUZZ_CHECK(fuzz::pendingIs(*gJvm, kNullPointer, "PC/SC library path is null"), fuzz::pendingText(*gJvm));
  } else if (!choice.loadable) {
    const fakejni::ExceptionInfo* e = gJvm->pendingException();
    // Only the start of the message is compared, up to the colon after the path; the detail that
    // follows is left open.
    FUZZ_CHECK(e != nullptr && e->className == kLinkError &&
                   e->message.rfind("cannot load the PC/SC library " + choice.path + ": ", 0) == 0,
               fuzz::pendingText(*gJvm));
  } else if (!binds) {
    FUZZ_CHECK(fuzz::pendingIs(*gJvm, kLinkError, (choice.missing + " missing in the PC/SC library " + choice.path).c_str()),
               fuzz::pendingText(*gJvm));
  } else {
    FUZZ_CHECK(!pending() && bits == choice.bits, "bind gave " + hex(static_cast<std::uint32_t>(bits)) + ", " +
                                                      fuzz::pendingText(*gJvm));
    // Only a bind checked as successful changes the model. After a refused one the earlier binding
    // is expected to stay in force, with its own bits.
    gBound = true;
    gBits = bits;
  }
}

void callEstablishContext() {
  fuzz::trace("PcscCalls.establishContext()" + fuzz::faults().planned());
  const jlong result = Java_talvoric_smartcard_pcsc_PcscCalls_establishContext(gJvm->env(), nullptr);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == 0, "a context with an exception pending");
  if (!callable(true, "")) return;
  const LibCall* c = onlyCall(hostile::EstablishContext);
  FUZZ_CHECK(c != nullptr && c->in[0] == SCARD_SCOPE_SYSTEM, "scope not passed");
  if (!expectResult(c, "SCardEstablishContext")) return;
  // The context must come back with all its 64 bits, so one with only high bits set, such as
  // 0x100000000, must not turn into 0.
  FUZZ_CHECK(result == static_cast<jlong>(c->out[0]), "context " + hex(static_cast<std::uint64_t>(result)));
  gContext = result;
}

// releaseContext, cancel, beginTransaction: one handle; disconnect, endTransaction: and a
// disposition.
void callHandleOnly(unsigned which) {
  // Five natives share one driver because they differ only in the kind of handle and in whether a
  // disposition follows. The table and the switch are both indexed by which % 5, so their order
  // must change together.
  struct Kind {
    const char* native;
    const char* function;
    int fn;
    bool card;
    bool disposition;
  };
  const Kind kinds[] = {{"releaseContext", "SCardReleaseContext", hostile::ReleaseContext, false, false},
                        {"cancel", "SCardCancel", hostile::Cancel, false, false},
                        {"beginTransaction", "SCardBeginTransaction", hostile::BeginTransaction, true, false},
                        {"endTransaction", "SCardEndTransaction", hostile::EndTransaction, true, true},
                        {"disconnect", "SCardDisconnect", hostile::Disconnect, true, true}};
  const Kind& k = kinds[which % 5];
  const jlong h = handleArg(k.card);
  const jint disposition = k.disposition ? intArg() : 0;
  fuzz::trace(std::string("PcscCalls.") + k.native + "(" + hex(static_cast<std::uint64_t>(h)) + ", " +
              hex(static_cast<std::uint32_t>(disposition)) + ")" + fuzz::faults().planned());
  JNIEnv* env = gJvm->env();
  switch (which % 5) {
    case 0: Java_talvoric_smartcard_pcsc_PcscCalls_releaseContext(env, nullptr, h); break;
    case 1: Java_talvoric_smartcard_pcsc_PcscCalls_cancel(env, nullptr, h); break;
    case 2: Java_talvoric_smartcard_pcsc_PcscCalls_beginTransaction(env, nullptr, h); break;
    case 3: Java_talvoric_smartcard_pcsc_PcscCalls_endTransaction(env, nullptr, h, disposition); break;
    default: Java_talvoric_smartcard_pcsc_PcscCalls_disconnect(env, nullptr, h, disposition); break;
  }
  fuzz::checkJvm(*gJvm);
  // Index 1 is cancel, the only one of the five whose entry point a bound library may lack.
  const bool present = which % 5 != 1 || (gBits & kHasCancel) != 0;
  if (!callable(present, "SCardCancel is not in the bound PC/SC library")) return;
  const LibCall* c = onlyCall(k.fn);
  FUZZ_CHECK(c != nullptr && c->in[0] == asHandle(h), "handle not passed whole");
  // The expected value is the 32 bits without sign extension: a disposition of -1 must arrive as
  // 0xFFFFFFFF and not as 64 set bits.
  if (k.disposition) FUZZ_CHECK(c->in[1] == static_cast<std::uint32_t>(disposition), "disposition " + hex(c->in[1]));
  expectResult(c, k.function);
}

// Follows the native through one to three library calls, decides from their recorded results which
// path it had to take, and compares the Java array with the last fill.
void callListReaders() {
  const jlong context = handleArg(false);
  fuzz::trace("PcscCalls.listReaders(" + hex(static_cast<std::uint64_t>(context)) + ")" + fuzz::faults().planned());
  const jobjectArray result = Java_talvoric_smartcard_pcsc_PcscCalls_listReaders(gJvm->env(), nullptr, context);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == nullptr, "a list with an exception pending");
  if (!callable(true, "")) return;
  // A fill of the stack's buffer; when the library wants more, its size asked and one more fill.
  const std::vector<LibCall>& calls = fuzz::libCalls();
  FUZZ_CHECK(!calls.empty() && calls[0].fn == hostile::ListReadersFill && calls[0].in[1] == kListOnStack,
             "the first call is no fill of the stack's buffer");
  for (const LibCall& c : calls) FUZZ_CHECK(c.in[0] == asHandle(context), "context not passed whole");
  const LibCall& first = calls[0];
  // There are two signs that the list did not fit: the insufficient buffer code, or a success that
  // reports more than the 2048 bytes offered. In the second case the names in the buffer may be
  // cut off, so it must not be taken as complete.
  const bool wantsMore = static_cast<std::uint32_t>(first.rv) == kInsufficientBuffer ||
                         (first.rv == 0 && first.out[0] > kListOnStack);
  const LibCall* last = &first;
  if (wantsMore) {
    FUZZ_CHECK(calls.size() >= 2 && calls[1].fn == hostile::ListReadersQuery, "no size asked for");
    const LibCall& query = calls[1];
    if (query.rv != 0) {
      // A failed query gives no size to fill with, so the sequence must end there.
      FUZZ_CHECK(calls.size() == 2, "filled after a failed query");
      // The readers gone between the two calls: no readers, as from the fill.
      if (static_cast<std::uint32_t>(query.rv) == kNoReaders) {
        FUZZ_CHECK(fired() || (!pending() && gJvm->objects(result).empty()), "no readers is not an empty list");
        return;
      }
      expectResult(&query, "SCardListReaders");
      return;
    }
    // The query succeeded but no second fill followed, which is right only if the native gave up
    // on the size and reported that.
    if (calls.size() == 2) {
      // More than a Java array holds, or no memory: refused before filling.
      FUZZ_CHECK(pending(), "no list and nothing pending after a query of " + hex(query.out[0]));
      if (!fired()) FUZZ_CHECK(fuzz::pendingIs(*gJvm, "java/lang/OutOfMemoryError", "no memory for the reader list"),
                               fuzz::pendingText(*gJvm));
      return;
    }
    // The buffer length must be the size the query gave, as a larger one would let the library
    // write past the allocation.
    FUZZ_CHECK(calls.size() == 3 && calls[2].fn == hostile::ListReadersFill && calls[2].in[1] == query.out[0],
               "the second fill was not given the size asked");
    last = &calls[2];
  } else {
    FUZZ_CHECK(calls.size() == 1, "more than one call for a list that fitted");
  }
  // Having no readers is an ordinary state and not an error for Java, so this comes before
  // expectResult, which would demand an exception for the code.
  if (static_cast<std::uint32_t>(last->rv) == kNoReaders) {
    FUZZ_CHECK(fired() || (!pending() && gJvm->objects(result).empty()), "no readers is not an empty list");
    return;
  }
  // The names as the library wrote them, each back to its bytes, as far as it wrote.
  const std::uint64_t filled = std::min(last->out[0], last->in[1]);
  // A list this long may hold a name, or more names, than the JVM's heap holds.
  if (last->rv == 0 && !fired() && pending() && filled > fakejni::kMaxObjectBytes / sizeof(jobject)) {
    FUZZ_CHECK(result == nullptr && fuzz::pendingIs(*gJvm, "java/lang/OutOfMemoryError", "Java heap space"),
               "a list of " + hex(filled) + " bytes: " + fuzz::pendingText(*gJvm));
    return;
  }
  if (!expectResult(last, "SCardListReaders")) return;
  const std::vector<jobject> names = gJvm->objects(result);
  std::size_t at = 0;
  std::size_t index = 0;
  const std::vector<std::uint8_t>& wrote = last->wrote;
  // Names end with a zero byte and an empty name ends the list. For "A", 0, "B", 0, 0 the loop
  // compares the names at offsets 0 and 2 and stops at offset 4.
  while (at < filled && at < wrote.size() && wrote[at] != 0) {
    std::size_t end = at;
    while (end < filled && end < wrote.size() && wrote[end] != 0) ++end;
    if (end == wrote.size() && end < filled) break;  // the name goes on into bytes nobody wrote
    // Only a lower limit on the count: bytes beyond those the library wrote may hold further
    // names, about which nothing can be expected.
    FUZZ_CHECK(index < names.size(), "fewer names than the library listed");
    const std::u16string units = gJvm->utf16(static_cast<jstring>(names[index]));
    // Encoding the Java string again must give the library's exact bytes, even those that are not
    // valid UTF-8, because connect needs the same name to reach the same reader.
    FUZZ_CHECK(encoded(units) == std::string(wrote.begin() + static_cast<std::ptrdiff_t>(at),
                                            wrote.begin() + static_cast<std::ptrdiff_t>(end)),
               "name " + std::to_string(index) + " does not give the library's bytes back");
    ++index;
    at = end + 1;
  }
}

// Connect has the most ways to be refused, so the checks run in a fixed order: binding, arguments,
// the call as the library saw it, and last the handle and protocol returned.
void callConnect() {
  const jlong context = handleArg(false);
  bool nullName = false;
  const std::u16string units = nameUnits(&nullName);
  const jint share = intArg();
  const jint protocols = intArg();
  const Ints active = intsArg(1);
  fuzz::trace("PcscCalls.connect(" + hex(static_cast<std::uint64_t>(context)) + ", " +
              (nullName ? "null" : "\"" + fakejni::toModifiedUtf8(units) + "\"") + ", int[" +
              std::to_string(active.length) + "])" + fuzz::faults().planned());
  const jlong result = Java_talvoric_smartcard_pcsc_PcscCalls_connect(
      gJvm->env(), nullptr, context, nullName ? nullptr : gJvm->newString(units), share, protocols, active.array);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == 0, "a card handle with an exception pending");
  if (!callable(true, "")) return;
  // With several bad arguments only one is reported, so these tests must keep the order in which
  // the native makes its own: a null name together with an empty array gives the complaint about
  // the name.
  if (nullName) return expectRefused(kNullPointer, "reader name is null");
  if (active.array == nullptr) return expectRefused(kNullPointer, "active protocol array is null");
  if (active.length == 0) return expectRefused(kIllegalArgument, "active protocol array is empty");
  // A C string ends at its first zero, so such a name would reach the library shortened and could
  // select another reader.
  if (units.find(u'\0') != std::u16string::npos) return expectRefused(kIllegalArgument, "the reader name holds U+0000");
  const LibCall* c = onlyCall(hostile::Connect);
  // With acceptable arguments the library may be left out only when a JNI failure stopped the
  // native first, and that must leave an exception.
  if (c == nullptr) {
    FUZZ_CHECK(fired() && pending(), "connect not called");
    return;
  }
  FUZZ_CHECK(std::string(c->got.begin(), c->got.end()) == encoded(units), "the library got other name bytes");
  FUZZ_CHECK(c->in[0] == asHandle(context) && c->in[1] == static_cast<std::uint32_t>(share) &&
                 c->in[2] == static_cast<std::uint32_t>(protocols),
             "arguments not passed");
  const std::vector<jint> before(static_cast<std::size_t>(active.length), -7);
  if (!expectResult(c, "SCardConnect")) {
    // Holds only for a failure of the library. After a success followed by a JNI failure, the
    // array may or may not have been written.
    if (c->rv != 0) FUZZ_CHECK(gJvm->ints(active.array) == before, "the protocol written after a failure");
    return;
  }
  FUZZ_CHECK(result == static_cast<jlong>(c->out[0]), "card handle " + hex(static_cast<std::uint64_t>(result)));
  // Java gets the low 32 bits: an active protocol reported as 0x100000002 must appear as 2. A
  // second element, if there is one, is not looked at.
  FUZZ_CHECK(gJvm->ints(active.array)[0] == static_cast<jint>(static_cast<std::uint32_t>(c->out[1])), "protocol");
  // Kept for handleArg, so that later calls in the same input can work with a card the library
  // really handed out.
  gCard = result;
}

void callReconnect() {
  const jlong card = handleArg(true);
  const jint share = intArg(), protocols = intArg(), initialization = intArg();
  fuzz::trace("PcscCalls.reconnect(" + hex(static_cast<std::uint64_t>(card)) + ")" + fuzz::faults().planned());
  const jint result =
      Java_talvoric_smartcard_pcsc_PcscCalls_reconnect(gJvm->env(), nullptr, card, share, protocols, initialization);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == 0, "a protocol with an exception pending");
  if (!callable(true, "")) return;
  const LibCall* c = onlyCall(hostile::Reconnect);
  FUZZ_CHECK(c != nullptr && c->in[0] == asHandle(card) && c->in[1] == static_cast<std::uint32_t>(share) &&
                 c->in[2] == static_cast<std::uint32_t>(protocols) &&
                 c->in[3] == static_cast<std::uint32_t>(initialization),
             "arguments not passed");
  if (expectResult(c, "SCardReconnect")) {
    // Reconnect returns the protocol directly instead of through an array, so there is no handle
    // or array to check and gCard stays as it was.
    FUZZ_CHECK(result == static_cast<jint>(static_cast<std::uint32_t>(c->out[0])), "protocol");
  }
}

void callStatus() {
  const jlong card = handleArg(true);
  const Ints values = intsArg(2);
  fuzz::trace("PcscCalls.status(" + hex(static_cast<std::uint64_t>(card)) + ", int[" + std::to_string(values.length) +
              "])" + fuzz::faults().planned());
  const jbyteArray result = Java_talvoric_smartcard_pcsc_PcscCalls_status(gJvm->env(), nullptr, card, values.array);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == nullptr, "an ATR with an exception pending");
  if (!callable(true, "")) return;
  if (values.array == nullptr) return expectRefused(kNullPointer, "state and protocol array is null");
  if (values.length < 2) {
    return expectRefused(kIllegalArgument, "state and protocol array has fewer than two elements");
  }
  const LibCall* c = onlyCall(hostile::Status);
  FUZZ_CHECK(c != nullptr && c->in[0] == asHandle(card), "status not called with the handle");
  // Status must ask for no reader name and offer the full ATR array; the library then has no name
  // buffer to write into.
  FUZZ_CHECK(c->in[1] == 0 && c->in[2] == kAtrArray, "lengths given " + hex(c->in[1]) + " " + hex(c->in[2]));
  const std::vector<jint> written = gJvm->ints(values.array);
  if (!expectResult(c, "SCardStatus")) {
    if (c->rv != 0) FUZZ_CHECK(written[0] == -7 && written[1] == -7, "values written after a failure");
    return;
  }
  expectBytes(result, *c, c->out[0], kAtrArray);
  // The array's order is state, then protocol, each cut to 32 bits.
  FUZZ_CHECK(written[0] == static_cast<jint>(static_cast<std::uint32_t>(c->out[1])) &&
                 written[1] == static_cast<jint>(static_cast<std::uint32_t>(c->out[2])),
             "state and protocol");
}

// transmit and control: a receive area of the caller's size.
void callExchange(bool control) {
  const jlong card = handleArg(true);
  const jint selector = intArg();
  const Bytes command = commandArg();
  const jint size = receiveSizeArg();
  const char* native = control ? "control" : "transmit";
  fuzz::trace(std::string("PcscCalls.") + native + "(" + hex(static_cast<std::uint64_t>(card)) + ", " +
              hex(static_cast<std::uint32_t>(selector)) + ", " +
              (command.array == nullptr ? "null" : "byte[" + std::to_string(command.before.size()) + "]") + ", " +
              std::to_string(size) + ")" + fuzz::faults().planned());
  JNIEnv* env = gJvm->env();
  const jbyteArray result =
      control ? Java_talvoric_smartcard_pcsc_PcscCalls_control(env, nullptr, card, selector, command.array, size)
              : Java_talvoric_smartcard_pcsc_PcscCalls_transmit(env, nullptr, card, selector, command.array, size);
  fuzz::checkJvm(*gJvm);
  // Checked before the outcome is known, because the caller's command must stay as it was even
  // when the call is refused or fails.
  if (command.array != nullptr) FUZZ_CHECK(gJvm->bytes(command.array) == command.before, "the command array changed");
  if (pending()) FUZZ_CHECK(result == nullptr, "an answer with an exception pending");
  if (!callable(true, "")) return;
  if (command.array == nullptr) return expectRefused(kNullPointer, "command is null");
  // A card's response ends with two status bytes, so transmit needs room for at least 2. Control
  // answers may be empty, so 0 is allowed there.
  const jint smallest = control ? 0 : 2;
  if (size < smallest || size > kMaxReceive) {
    return expectRefused(kIllegalArgument, control ? "receive size outside 0 to 65538" : "receive size outside 2 to 65538");
  }
  const LibCall* c = onlyCall(control ? hostile::Control : hostile::Transmit);
  if (c == nullptr) {
    FUZZ_CHECK(fired() && pending(), "the library not called");
    return;
  }
  FUZZ_CHECK(c->in[0] == asHandle(card) && c->got == command.before, "handle or command not passed");
  // The receive length has a different place in each record: control also records its code, which
  // moves the length from index 2 to index 3.
  const std::uint64_t given = control ? c->in[3] : c->in[2];
  // The library must be offered exactly the caller's size and not that of some larger internal
  // buffer, or an answer could exceed what the caller asked for.
  FUZZ_CHECK(given == static_cast<std::uint64_t>(size), "receive area of " + hex(given) + " given");
  if (control) {
    FUZZ_CHECK(c->in[1] == static_cast<std::uint32_t>(selector), "control code");
  } else {
    // Transmit must name the protocol for sending and pass no structure for receiving.
    FUZZ_CHECK(c->inPointer[0] != nullptr && c->inPointer[1] == nullptr, "send and receive PCI");
  }
  if (!expectResult(c, control ? "SCardControl" : "SCardTransmit")) return;
  expectBytes(result, *c, c->out[0], static_cast<std::uint64_t>(size));
}

void callGetAttrib() {
  const jlong card = handleArg(true);
  const jint attribute = intArg();
  fuzz::trace("PcscCalls.getAttrib(" + hex(static_cast<std::uint64_t>(card)) + ", " +
              hex(static_cast<std::uint32_t>(attribute)) + ")" + fuzz::faults().planned());
  const jbyteArray result = Java_talvoric_smartcard_pcsc_PcscCalls_getAttrib(gJvm->env(), nullptr, card, attribute);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == nullptr, "a value with an exception pending");
  if (!callable((gBits & kHasGetAttrib) != 0, "SCardGetAttrib is not in the bound PC/SC library")) return;
  const std::vector<LibCall>& calls = fuzz::libCalls();
  // The first call must be a fill of the 1024-byte buffer. Further calls, a size query and a
  // second fill, are expected only for a value that did not fit.
  FUZZ_CHECK(!calls.empty() && calls[0].in[2] == kAttributeOnStack, "the first call is no fill of the stack's buffer");
  for (const LibCall& c : calls) {
    FUZZ_CHECK(c.fn == hostile::GetAttrib && c.in[0] == asHandle(card) &&
                   c.in[1] == static_cast<std::uint32_t>(attribute),
               "handle or attribute not passed");
  }
  const LibCall& last = calls.back();
  // Two calls with the last successful means the sequence stopped after the size query, recognised
  // by its length of 0. A failed query goes on to expectResult instead.
  if (calls.size() == 2 && last.rv == 0) {
    // The size asked was refused or could not be allocated.
    FUZZ_CHECK(last.in[2] == 0 && pending(), "no value and nothing pending after a size of " + hex(last.out[0]));
    return;
  }
  // Must come before expectResult, which treats an exception after a library success as a fault
  // unless a JNI failure was injected.
  if (last.rv == 0 && heapRefused(result, std::min(last.out[0], last.in[2]))) return;
  if (!expectResult(&last, "SCardGetAttrib")) return;
  // The cut is at the length given in the last call: 1024 when the first fill was enough,
  // otherwise the size of the second buffer.
  expectBytes(result, last, last.out[0], last.in[2]);
}

// Builds four arrays whose lengths vary independently, then checks the refusals in order and after
// them what the library reported for the first reader.
void callGetStatusChange() {
  const jlong context = handleArg(false);
  const jint timeout = takeByte() % 2 == 0 ? 0 : intArg();
  const unsigned shape = takeByte();
  // Null when the remainder by 8 is 7, otherwise 0 to 4 readers: 8 gives 3, and 15 gives null.
  const int count = shape % 8 == 7 ? -1 : static_cast<int>(shape % 5);
  std::vector<std::u16string> units;
  std::vector<jobject> names;
  bool nullName = false, nulInName = false;
  for (int i = 0; i < count; ++i) {
    bool isNull = false;
    const unsigned pick = takeByte() % 4;
    // The first choice is the pseudo reader name by which PC/SC reports readers being added or
    // removed.
    std::u16string name = pick == 0   ? u"\\\\?PnP?\\Notification"
                          : pick == 1 ? nameUnits(&isNull)
                                      : u"Hostile Reader " + std::u16string(1, static_cast<char16_t>(u'0' + i));
    // Flags over the whole list, as one bad name must refuse the call wherever it stands. A null
    // name counts only as null, not as a name with U+0000.
    nullName = nullName || isNull;
    nulInName = nulInName || (!isNull && name.find(u'\0') != std::u16string::npos);
    names.push_back(isNull ? nullptr : gJvm->newString(name));
    units.push_back(name);
  }
  const jobjectArray readers = count < 0 ? nullptr : gJvm->newObjectArray("java/lang/String", names);
  // With a null reader array the other arrays are sized as for one reader, so that they can still
  // be valid and the null array is the only thing wrong.
  const int n = count < 0 ? 1 : count;
  // The current states' array in the shape intsArg chose, its values from the input.
  const Ints current = intsArg(n);
  std::vector<jint> currents(static_cast<std::size_t>(std::max(current.length, 0)));
  for (jint& v : currents) v = static_cast<jint>(take(4));
  // Takes the place of the array from intsArg, which holds only markers; just its length or its
  // being null is kept.
  const jintArray currentArray = current.array == nullptr ? nullptr : gJvm->newIntArray(currents);
  const Ints events = intsArg(n);
  const unsigned atrShape = takeByte() % 4;
  // Null, one element short, or exact. With no readers, one short is held at 0, so that case is
  // valid as well.
  const int atrLength = atrShape == 0 ? -1 : atrShape == 1 ? std::max(0, n - 1) : n;
  const jobjectArray atrs =
      atrLength < 0 ? nullptr : gJvm->newObjectArray("[B", std::vector<jobject>(static_cast<std::size_t>(atrLength)));
  fuzz::trace("PcscCalls.getStatusChange(" + hex(static_cast<std::uint64_t>(context)) + ", " + std::to_string(timeout) +
              ", " + std::to_string(count) + " readers, int[" + std::to_string(current.length) + "], int[" +
              std::to_string(events.length) + "], byte[" + std::to_string(atrLength) + "][])" +
              fuzz::faults().planned());
  const jboolean result = Java_talvoric_smartcard_pcsc_PcscCalls_getStatusChange(
      gJvm->env(), nullptr, context, timeout, readers, currentArray, events.array, atrs);
  fuzz::checkJvm(*gJvm);
  if (pending()) FUZZ_CHECK(result == JNI_FALSE, "true with an exception pending");
  const std::vector<jint> untouched(static_cast<std::size_t>(std::max(events.length, 0)), -7);
  if (!callable((gBits & kHasGetStatusChange) != 0, "SCardGetStatusChange is not in the bound PC/SC library")) return;
  if (readers == nullptr) return expectRefused(kNullPointer, "reader array is null");
  if (currentArray == nullptr) return expectRefused(kNullPointer, "current state array is null");
  // Only too short is an error: the natives must accept a longer array and use its first elements.
  if (current.length < count) {
    return expectRefused(kIllegalArgument, "current state array is shorter than the reader array");
  }
  if (events.array == nullptr) return expectRefused(kNullPointer, "event state array is null");
  if (events.length < count) return expectRefused(kIllegalArgument, "event state array is shorter than the reader array");
  // A null ATR array is allowed and means that the caller does not want the ATRs, so only a short
  // one is refused.
  if (atrs != nullptr && atrLength < count) {
    return expectRefused(kIllegalArgument, "ATR array is shorter than the reader array");
  }
  if (nullName) return expectRefused(kNullPointer, "a reader name is null");
  if (nulInName) return expectRefused(kIllegalArgument, "a reader name holds U+0000");
  const LibCall* c = onlyCall(hostile::GetStatusChange);
  if (c == nullptr) {
    FUZZ_CHECK(fired() && pending(), "SCardGetStatusChange not called");
    return;
  }
  FUZZ_CHECK(c->in[0] == asHandle(context) && c->in[1] == static_cast<std::uint32_t>(timeout) &&
                 c->in[2] == static_cast<std::uint64_t>(count),
             "context, timeout or count not passed");
  // The library's record covers the first reader alone, so its state and name are the ones
  // compared.
  if (count > 0) {
    FUZZ_CHECK(c->in[3] == static_cast<std::uint32_t>(currents[0]), "current state " + hex(c->in[3]));
    FUZZ_CHECK(std::string(c->got.begin(), c->got.end()) == encoded(units[0]), "the library got other name bytes");
  }
  // A timeout is an ordinary result of waiting. It must give false without an exception, and so it
  // is handled before expectResult would take the code as a failure.
  if (static_cast<std::uint32_t>(c->rv) == kTimeout) {
    FUZZ_CHECK(fired() || (!pending() && result == JNI_FALSE), "a timeout is not false");
    FUZZ_CHECK(gJvm->ints(events.array) == untouched, "event states written after a timeout");
    return;
  }
  if (!expectResult(c, "SCardGetStatusChange")) {
    // After an injected failure the states may already have been copied, so nothing is demanded of
    // the array then.
    if (!fired()) FUZZ_CHECK(gJvm->ints(events.array) == untouched, "event states written after a failure");
    return;
  }
  FUZZ_CHECK(result == JNI_TRUE, "states reported is not true");
  if (count == 0) return;
  FUZZ_CHECK(gJvm->ints(events.array)[0] == static_cast<jint>(static_cast<std::uint32_t>(c->out[0])), "event state");
  if (atrs == nullptr) return;
  const std::vector<jobject> written = gJvm->objects(atrs);
  for (int i = 0; i < count; ++i) {
    // Each reader needs its own array, even for an ATR of length 0, so that a null element does
    // not remain after a success.
    FUZZ_CHECK(written[static_cast<std::size_t>(i)] != nullptr, "an ATR not written");
    FUZZ_CHECK(gJvm->bytes(static_cast<jbyteArray>(written[static_cast<std::size_t>(i)])).size() <= kAtrArray,
               "an ATR longer than the structure's array");
  }
  const std::vector<std::uint8_t> first = gJvm->bytes(static_cast<jbyteArray>(written[0]));
  // The structure's array has a fixed size, so a reported length beyond it must be cut to
  // MAX_ATR_SIZE and not read on into what follows.
  FUZZ_CHECK(first.size() == std::min<std::uint64_t>(c->out[1], kAtrArray),
             "the first ATR is " + std::to_string(first.size()) + " bytes for a length of " + hex(c->out[1]));
  const std::size_t known = std::min(first.size(), c->wrote.size());
  FUZZ_CHECK(std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(known), c->wrote.begin()),
             "the first ATR differs from what the library wrote");
}

}  // namespace

// Has to run before the first call, since callBind takes a remainder by the number of choices and
// an empty list would make that a division by zero.
void initialize() {
  const char* const variants[] = {"libhostilepcsc.so",
                                  "libhostilepcsc_no_SCardGetStatusChange.so",
                                  "libhostilepcsc_no_SCardCancel.so",
                                  "libhostilepcsc_no_SCardGetAttrib.so",
                                  "libhostilepcsc_no_SCardTransmit.so",
                                  "libhostilepcsc_no_SCardEstablishContext.so",
                                  "libhostilepcsc_no_g_rgSCardT1Pci.so"};
  for (const char* variant : variants) gChoices.push_back(choiceFor(fuzz::besideExecutable(variant), false));
  // Three more paths besides the library variants: one in a directory that should not exist, a
  // null path, and the path of pcsc_fuzz. For the first and last, choiceFor finds out whether they
  // load.
  gChoices.push_back(choiceFor(fuzz::besideExecutable("no-such-dir/libpcsclite.so.1"), false));
  gChoices.push_back(choiceFor("", true));
  gChoices.push_back(choiceFor(fuzz::besideExecutable("pcsc_fuzz"), false));
}

// The natives' binding and the model must be reset together. Resetting one alone would make the
// next input fail for something the previous one did, and a finding could not be repeated from its
// input.
void beginInput() {
  unbind();
  gBound = false;
  gBits = 0;
  gContext = 0;
  gCard = 0;
}

void call(Jvm& jvm, unsigned method) {
  gJvm = &jvm;
  // Bind, transmit and getStatusChange have two numbers each, so they are chosen more often. A new
  // case needs a larger kMethods too, or its number is never reached.
  switch (method % kMethods) {
    case 0: callBind(); break;
    case 1: callEstablishContext(); break;
    case 2: callHandleOnly(takeByte()); break;
    case 3: callListReaders(); break;
    case 4: callConnect(); break;
    case 5: callReconnect(); break;
    case 6: callStatus(); break;
    case 7: callExchange(false); break;
    case 8: callExchange(true); break;
    case 9: callGetAttrib(); break;
    case 10: callGetStatusChange(); break;
    case 11: callBind(); break;
    case 12: callExchange(false); break;
    default: callGetStatusChange(); break;
  }
}

}  // namespace pcsc_calls_fuzz
