// Fuzz target for the CT-API bridge: random sequences of initLib, unloadLib, init, close and
// data, through the fake JVM, against a hostile CT-API library (and its variants lacking an
// entry point), with random slot indexes, lenc, maxLenr, array sizes and nulls, and JNI
// failures planned by the input. Every call is checked against what the library did.
//
// Input: per native call, one byte choosing the method, one planning a JNI failure, then the
// method's arguments; the hostile library reads its answers from the same stream when called.

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "FakeJni.h"
#include "Harness.h"
#include "ctapi_bridge.h"

namespace {

using fakejni::Jvm;
using fuzz::LibCall;
using fuzz::onlyCall;
using fuzz::take;
using fuzz::takeByte;
using ctapi_fuzz::kSlotCount;
using ctapi_fuzz::Slot;

// Enough calls to take all 50 slots and use them.
constexpr int kMaxCallsPerInput = 128;
// The lenr that CT_data must be given on entry, whatever maxLenr says, and one of the limits on
// what is copied back.
constexpr jint kResponseBufferSize = 65000;
constexpr jint kFailed = -1;

const char* const kLinkError = "java/lang/UnsatisfiedLinkError";
const char* const kNullPointer = "java/lang/NullPointerException";
const char* const kIllegalArgument = "java/lang/IllegalArgumentException";

Jvm* gJvm = nullptr;
// The full hostile library, then those lacking CT_init, CT_data and CT_close.
std::vector<std::string> gLibraryPaths;
const char* const kEntryPoints[] = {"CT_init", "CT_data", "CT_close"};
// The slot of the latest successful initLib, 0 at the start of an input. unloadLib does not reset
// it, so it can also name a slot that has since been freed.
jint gLastIndex = 0;

bool pending() { return gJvm->pendingException() != nullptr; }
bool fired() { return fuzz::faults().fired(); }
// What is left of a jint after narrowing to 16 unsigned bits: -1 and 0x1FFFF both give 0xFFFF,
// 0x10000 gives 0.
std::uint64_t low16(jint value) { return static_cast<std::uint16_t>(static_cast<std::uint32_t>(value)); }
std::uint64_t low8(jint value) { return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value)); }
bool inRange(jint index) { return index >= 0 && index < kSlotCount; }

// The whole slot table, compared before and after every call: on the stack, not the heap.
using Slots = std::array<Slot, kSlotCount>;
// Copies the table by value, so a snapshot stays as it was while the native call changes the
// slots.
Slots slots() {
  Slots all;
  for (int i = 0; i < kSlotCount; ++i) all[i] = ctapi_fuzz::slot(i);
  return all;
}

// A null message accepts any text. Once a planned JNI failure has fired, the exception may be that
// failure's own, so nothing is compared.
void expectPending(const char* className, const char* message) {
  if (fired()) return;
  const fakejni::ExceptionInfo* e = gJvm->pendingException();
  FUZZ_CHECK(e != nullptr && e->className == className && (message == nullptr || e->message == message),
             "expected " + std::string(className) + (message != nullptr ? std::string(": ") + message : "") +
                 ", pending: " + fuzz::pendingText(*gJvm));
}

// An exception pending means -1; the reverse need not hold (-1 is a CT-API answer too).
void checkFailedValue(jint result) {
  if (pending()) FUZZ_CHECK(result == kFailed, "result " + std::to_string(result) + " with an exception pending");
}

// --- Arguments from the input.
constexpr jint kBoundaryInts[] = {-1, 0, 1, 49, 50, 255, 256, 0xFFFF, 0x10000, 0x1FFFF, INT_MIN, INT_MAX};

// Draws from small values, full 32-bit values, the boundary list and plain 0, so narrowing and
// range checks are met far more often than by random integers alone.
jint intArg() {
  switch (takeByte() % 4) {
    case 0: return static_cast<jint>(takeByte());
    case 1: return static_cast<jint>(take(4));
    case 2: return kBoundaryInts[takeByte() % (sizeof kBoundaryInts / sizeof kBoundaryInts[0])];
    default: return 0;
  }
}

// Cases 1 and 2 stay within the table, case 1 in its first four slots, where initLib puts its
// first libraries. Cases 3 to 6 test the edges: -1, 50, 49 and the extreme integers.
jint indexArg() {
  switch (takeByte() % 8) {
    case 0: return gLastIndex;
    case 1: return static_cast<jint>(takeByte() % 4);
    case 2: return static_cast<jint>(takeByte() % kSlotCount);
    case 3: return -1;
    case 4: return kSlotCount;
    case 5: return kSlotCount - 1;
    case 6: return takeByte() % 2 == 0 ? INT_MIN : INT_MAX;
    default: return static_cast<jint>(take(4));
  }
}

// A null array stands for a Java null and has an empty before; otherwise before holds the contents
// the array was created with, for comparison after the call.
struct Bytes {
  jbyteArray array = nullptr;
  std::vector<std::uint8_t> before;
};

Bytes bytesArg(std::size_t length, unsigned seed) {
  Bytes b;
  b.before.resize(length);
  // Steps of 5 modulo 256 make neighbouring bytes differ, so a shifted copy shows: seed 250 gives
  // 250, 255, 4, 9.
  for (std::size_t i = 0; i < length; ++i) b.before[i] = static_cast<std::uint8_t>(seed + 5 * i);
  b.array = gJvm->newByteArray(b.before);
  return b;
}

// A length for an array: small, or up to a little above what lenc and lenr can name.
std::size_t lengthArg(unsigned s) { return s >= 0xF0 ? take(3) % 70000 : s; }

std::string arrayText(const Bytes& b) {
  return b.array == nullptr ? "null" : "byte[" + std::to_string(b.before.size()) + "]";
}

// --- The methods.

// One path initLib may be given, and the slot loading it gives: the library's handle and its
// entry points up to the first missing one. The libraries stay loaded, so this holds for every
// input and is found once, at start.
struct LibraryChoice {
  bool nullPath = false;
  std::string path;
  // Used for comparison and to know whether loading works; the choice itself holds no reference to
  // the library.
  void* handle = nullptr;
  // The first entry point not found, which the expected error message must name; null when all
  // three exist.
  const char* missing = nullptr;
  Slot bound{};
};
std::vector<LibraryChoice> gLibraryChoices;

// Works out the expected result with the system's loader directly, independently of the bridge.
// dlopen returns the same handle for a library that is already loaded, so the value found here can
// be compared with the slot's.
LibraryChoice libraryChoice(const std::string& path, bool nullPath) {
  LibraryChoice choice;
  choice.nullPath = nullPath;
  choice.path = path;
  void* handle = nullPath ? nullptr : dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  choice.handle = handle;
  // Both handles are expected to be the same. For a null path or a file that does not load, this
  // is an empty slot.
  choice.bound = Slot{handle, handle, nullptr, nullptr, nullptr};
  const void** fields[] = {&choice.bound.ctInit, &choice.bound.ctData, &choice.bound.ctClose};
  for (int i = 0; handle != nullptr && i < 3; ++i) {
    *fields[i] = dlsym(handle, kEntryPoints[i]);
    if (*fields[i] == nullptr) {
      choice.missing = kEntryPoints[i];
      break;
    }
  }
  // Gives back only the reference taken above; the one from LLVMFuzzerInitialize keeps the
  // library, and so the addresses in bound, in place.
  if (handle != nullptr) dlclose(handle);
  return choice;
}

// The full library and its variants, a missing file, null, and an executable (not loadable).
void makeLibraryChoices() {
  // The complete library must come first, since callInitLib takes index 0 for half of its choice
  // bytes.
  for (const std::string& path : gLibraryPaths) gLibraryChoices.push_back(libraryChoice(path, false));
  gLibraryChoices.push_back(libraryChoice(fuzz::besideExecutable("no-such-dir/libctapi.so"), false));
  gLibraryChoices.push_back(libraryChoice("", true));
  gLibraryChoices.push_back(libraryChoice(fuzz::besideExecutable("ctapi_fuzz"), false));
}

void callInitLib() {
  const unsigned s = takeByte();
  // Half the bytes take the complete library, so that slots fill up. The rest spread over the
  // seven choices: 0x81 gives index 1, the library without CT_init, and 0x85 gives index 5, the
  // null path.
  const LibraryChoice& choice = gLibraryChoices[s < 0x80 ? 0 : (s - 0x80) % gLibraryChoices.size()];
  const std::string& path = choice.path;
  const bool nullPath = choice.nullPath;
  const jstring jPath = nullPath ? nullptr : gJvm->newString(path);
  fuzz::trace("initLib(" + (nullPath ? std::string("null") : path) + ")" + fuzz::faults().planned());

  const Slots before = slots();
  int free = 0;
  while (free < kSlotCount && before[free].ctInit != nullptr) ++free;  // free: ctInit is null
  const void* handle = choice.handle;
  const char* missing = choice.missing;
  const Slot& bound = choice.bound;

  const jint result = Java_talvoric_smartcard_ctapi_CtApi_initLib(gJvm->env(), nullptr, jPath);
  fuzz::checkJvm(*gJvm);
  checkFailedValue(result);
  // Loading and binding must not run any of the CT functions.
  FUZZ_CHECK(fuzz::libCalls().empty(), "initLib called into the library");
  const Slots after = slots();
  // Holds for every failure, planned or natural: an exception must be pending and the table must
  // be untouched, with no half-filled slot left behind.
  if (result == kFailed) {
    FUZZ_CHECK(pending(), "initLib failed with nothing pending");
    FUZZ_CHECK(after == before, "a failed initLib changed the slots");
  } else {
    // A JNI failure that fired has to surface as a failed call, so success together with fired()
    // is an error.
    FUZZ_CHECK(!pending() && !fired(), "initLib succeeded although it should not have");
    gLastIndex = result;
  }
  // After a planned failure the cause checks below no longer apply; the general ones above have
  // been made.
  if (fired()) return;
  // The order of these branches is the order in which initLib must report its errors: with a full
  // table, even a null path gets the message about occupied slots.
  if (free == kSlotCount) {
    expectPending(kLinkError,
                  "Cannot load more CT-API libraries. All slots in the Talvoric CT-API wrapper DLL are occupied.");
  } else if (nullPath) {
    expectPending(kNullPointer, nullptr);
  } else if (handle == nullptr) {
    expectPending(kLinkError, "CT-API DLL not found");
  } else if (missing != nullptr) {
    expectPending(kLinkError, (std::string(missing) + " missing in DLL").c_str());
  } else {
    FUZZ_CHECK(result == free, "initLib took slot " + std::to_string(result) + ", the lowest free is " +
                                   std::to_string(free));
    // Comparing the whole table also proves that no other slot changed.
    Slots expected = before;
    expected[free] = bound;
    FUZZ_CHECK(after == expected, "initLib's slot does not hold the library and its three entry points");
  }
}

void callUnloadLib() {
  const jint index = indexArg();
  fuzz::trace("unloadLib(" + std::to_string(index) + ")" + fuzz::faults().planned());
  const Slots before = slots();
  Java_talvoric_smartcard_ctapi_CtApi_unloadLib(gJvm->env(), nullptr, index);
  fuzz::checkJvm(*gJvm);
  FUZZ_CHECK(fuzz::libCalls().empty(), "unloadLib called into the library");
  const Slots after = slots();
  // The expected table: the named slot emptied, or no change at all for an index out of range.
  Slots cleared = before;
  if (inRange(index)) cleared[index] = Slot{};
  // A planned failure may strike before or after the slot is cleared, so both whole states are
  // accepted, but nothing in between, and an exception must be pending.
  if (fired()) {
    FUZZ_CHECK(pending() && (after == before || after == cleared), "unloadLib left a slot half cleared");
    return;
  }
  FUZZ_CHECK(after == cleared, "unloadLib did not clear exactly its slot");
  if (!inRange(index)) {
    // A negative index gets this message too, although it speaks of one too large.
    expectPending(kLinkError, "libParamIndex too large in unloadLib");
  } else if (before[index].libHandle == nullptr) {
    const std::string message = "CT-API DLL index " + std::to_string(index) + " could not be unloaded";
    expectPending(kLinkError, message.c_str());
  } else {
    FUZZ_CHECK(!pending(), fuzz::pendingText(*gJvm));
  }
}

// init and close: an index, the terminal's number (and the port's), the library's result.
void callInitOrClose(bool init) {
  const jint index = indexArg();
  const jint ctn = intArg();
  // Drawn for init only, so a close uses fewer bytes of the input.
  const jint pn = init ? intArg() : 0;
  fuzz::trace(std::string(init ? "init(" : "close(") + std::to_string(index) + ", " + std::to_string(ctn) +
              (init ? ", " + std::to_string(pn) : "") + ")" + fuzz::faults().planned());
  const Slots before = slots();
  const jint result = init ? Java_talvoric_smartcard_ctapi_CtApi_init(gJvm->env(), nullptr, index, ctn, pn)
                           : Java_talvoric_smartcard_ctapi_CtApi_close(gJvm->env(), nullptr, index, ctn);
  fuzz::checkJvm(*gJvm);
  checkFailedValue(result);
  FUZZ_CHECK(slots() == before, "init or close changed the slots");
  const LibCall* c = onlyCall(init ? hostile::CtInit : hostile::CtClose);
  // onlyCall has already ruled out a second call of the expected function, so a total of one
  // leaves no room for another function.
  FUZZ_CHECK(fuzz::libCalls().size() == (c != nullptr ? 1u : 0u), "another entry point was called");
  if (c != nullptr) {
    // Judged by the snapshot from before the call: the function may be reached only through a slot
    // that held it.
    FUZZ_CHECK(inRange(index) && (init ? before[index].ctInit : before[index].ctClose) != nullptr,
               "called through an index out of range or a free slot");
    FUZZ_CHECK(c->in[0] == low16(ctn) && (!init || c->in[1] == low16(pn)), "ctn or pn not their low 16 bits");
    // The answer is a signed 8-bit value and must keep its sign when widened: a byte of 0xFF has
    // to arrive as -1, not 255.
    FUZZ_CHECK(result == static_cast<jint>(static_cast<std::int8_t>(c->rv)), "result not the library's, widened");
    // The library's own -1 looks like a failure by value; the absence of an exception tells them
    // apart.
    FUZZ_CHECK(!pending(), fuzz::pendingText(*gJvm));
    return;
  }
  // Without a library call the only valid outcome is -1 with an exception, whether from a bad
  // index, a free slot or a planned failure.
  FUZZ_CHECK(result == kFailed && pending(), "no call, yet no failure");
  if (!inRange(index)) {
    expectPending(kLinkError, init ? "libParamIndex too large in CT_init" : "libParamIndex too large in CT_close");
  } else {
    expectPending(kLinkError, init ? "reference to CT_init is NULL" : "reference to CT_close is NULL");
  }
}

// Draws the arguments, calls data and compares three things with the recorded CT_data call: what
// went in, what the two arrays hold afterwards, and the result. The checks split into no call
// made, a negative CT-API answer, a failure after the call, and success.
void callData() {
  const jint index = indexArg();
  const jint ctn = intArg();
  const jint dad = intArg();
  const jint sad = intArg();
  const unsigned commandChoice = takeByte();
  // 0xFF gives a null array. Lengths below 0xF0 are the choice byte itself; the other values read
  // a longer length from the input.
  const Bytes command = commandChoice == 0xFF ? Bytes{} : bytesArg(lengthArg(commandChoice), takeByte());
  const jint commandLength = static_cast<jint>(command.before.size());
  jint lenc = commandLength;
  // Starts from the true length and bends it: case 1 is 1 to 256 too long, case 2 is unrelated to
  // the array, and -1 becomes 65535 in 16 bits.
  switch (takeByte() % 6) {
    case 1: lenc = commandLength + 1 + static_cast<jint>(takeByte()); break;
    case 2: lenc = static_cast<jint>(takeByte()); break;
    case 3: lenc = -1; break;
    case 4: lenc = static_cast<jint>(take(4)); break;
    case 5: lenc = 0x10000 + commandLength; break;  // the same low 16 bits
    default: break;
  }
  const unsigned responseChoice = takeByte();
  // Passes one array as both command and response, so the response is written over the command. If
  // the command is null, 0xFE makes a separate long array instead.
  const bool alias = responseChoice == 0xFE && command.array != nullptr;
  Bytes response;
  if (alias) response = command;
  else if (responseChoice != 0xFF) response = bytesArg(lengthArg(responseChoice), takeByte());
  jint maxLenr = static_cast<jint>(response.before.size());
  // By default maxLenr is the response's own length; the other cases make it shorter, zero,
  // negative or longer than the array, so that each limit of the copy is the smallest at times.
  switch (takeByte() % 6) {
    case 1: maxLenr = static_cast<jint>(takeByte()); break;
    case 2: maxLenr = 0; break;
    case 3: maxLenr = takeByte() % 2 == 0 ? -1 : INT_MIN; break;
    case 4: maxLenr = static_cast<jint>(take(4)); break;
    case 5: maxLenr = takeByte() % 2 == 0 ? 65535 : 70000; break;
    default: break;
  }
  fuzz::trace("data(" + std::to_string(index) + ", " + std::to_string(ctn) + ", " + std::to_string(dad) + ", " +
              std::to_string(sad) + ", lenc " + std::to_string(lenc) + ", " + arrayText(command) + ", maxLenr " +
              std::to_string(maxLenr) + ", " + (alias ? "the command array" : arrayText(response)) + ")" +
              fuzz::faults().planned());

  const Slots before = slots();
  const jint result = Java_talvoric_smartcard_ctapi_CtApi_data(gJvm->env(), nullptr, index, ctn, dad, sad, lenc,
                                                               command.array, maxLenr, response.array);
  fuzz::checkJvm(*gJvm);
  checkFailedValue(result);
  FUZZ_CHECK(slots() == before, "data changed the slots");
  const LibCall* c = onlyCall(hostile::CtData);
  FUZZ_CHECK(fuzz::libCalls().size() == (c != nullptr ? 1u : 0u), "another entry point was called");

  // The command array gets back what the library left in the buffer (release mode 0).
  std::vector<std::uint8_t> commandAfter = command.before;
  if (c != nullptr) std::copy(c->wroteInto.begin(), c->wroteInto.end(), commandAfter.begin());
  // With one array for both, the state before the response is written is what CT_data left in the
  // command.
  std::vector<std::uint8_t> responseAfter = alias ? commandAfter : response.before;
  const std::vector<std::uint8_t> responseNow = gJvm->bytes(response.array);

  if (c == nullptr) {
    // This branch covers every refusal before the library is reached. Neither array may have
    // changed, even when a planned failure was the reason.
    FUZZ_CHECK(result == kFailed && pending(), "no CT_data call, yet no failure");
    FUZZ_CHECK(gJvm->bytes(command.array) == command.before, "the command changed without a CT_data call");
    FUZZ_CHECK(responseNow == response.before, "the response changed without a CT_data call");
    if (fired()) return;
    // The branches follow the order in which data must test its arguments, which decides the error
    // when several are bad: a null command wins over a bad index, and that over a free slot, a too
    // long lenc and a null response.
    if (command.array == nullptr) {
      expectPending(kNullPointer, nullptr);
    } else if (!inRange(index)) {
      expectPending(kLinkError, "libParamIndex too large in CT_data");
    } else if (before[index].ctData == nullptr) {
      expectPending(kLinkError, "reference to CT_data is NULL");
    } else if (low16(lenc) > command.before.size()) {
      expectPending(kIllegalArgument, nullptr);
    } else {
      // Every other reason is excluded by now, so only a null response can explain the missing
      // call.
      FUZZ_CHECK(response.array == nullptr, "CT_data not called");
      expectPending(kNullPointer, nullptr);
    }
    return;
  }

  FUZZ_CHECK(command.array != nullptr && response.array != nullptr && inRange(index) &&
                 before[index].ctData != nullptr,
             "CT_data called without arrays or through a free slot");
  // The low 16 bits count, not the jint: lenc 0x1000A with a 10-byte command is passed on as 10
  // and fits.
  FUZZ_CHECK(c->in[3] == low16(lenc) && c->in[3] <= command.before.size(), "lenc beyond the command array");
  FUZZ_CHECK(c->in[0] == low16(ctn) && c->in[1] == low8(dad) && c->in[2] == low8(sad),
             "ctn, dad or sad not their low bits");
  FUZZ_CHECK(c->in[4] == static_cast<std::uint64_t>(kResponseBufferSize), "lenr on entry " + std::to_string(c->in[4]));
  FUZZ_CHECK(std::equal(c->got.begin(), c->got.end(), command.before.begin()), "the library got another command");
  // With a shared array the response may have overwritten the command, so its contents are checked
  // through responseNow instead.
  if (!alias) FUZZ_CHECK(gJvm->bytes(command.array) == commandAfter, "the command array is not what CT_data left");

  const std::int8_t rv = static_cast<std::int8_t>(c->rv);
  // Negative answers go back unchanged and without an exception, and no response is copied. A
  // shared array may still hold what CT_data itself wrote into the command.
  if (rv < 0) {
    FUZZ_CHECK(result == rv && !pending(), "a CT-API error is not returned as it is: " + std::to_string(result));
    FUZZ_CHECK(responseNow == responseAfter, "the response was written after a CT-API error");
    return;
  }
  if (result == kFailed) {
    // Only the response's elements can fail here.
    FUZZ_CHECK(fired() && pending(), "-1 after CT_data returned " + std::to_string(rv));
    FUZZ_CHECK(responseNow == responseAfter, "the response was written although its elements were not had");
    return;
  }
  FUZZ_CHECK(!pending(), fuzz::pendingText(*gJvm));
  // On success the result is the lenr the library reported, even when fewer bytes were copied
  // because of maxLenr or a shorter array.
  FUZZ_CHECK(result == static_cast<jint>(c->out[0]), "returned " + std::to_string(result) + ", lenr " +
                                                         std::to_string(c->out[0]));
  // The smallest of lenr, maxLenr, the array's length and the buffer's size is copied.
  const std::int64_t copy = std::max<std::int64_t>(
      0, std::min<std::int64_t>({static_cast<std::int64_t>(c->out[0]), maxLenr,
                                 static_cast<std::int64_t>(responseAfter.size()), kResponseBufferSize}));
  FUZZ_CHECK(responseNow.size() == responseAfter.size(), "the response array changed its length");
  // With lenr 300, maxLenr 10 and a 20-byte array, copy is 10: bytes 0 to 9 must come from the
  // library and 10 to 19 must be untouched. A negative maxLenr makes copy 0, so the whole array
  // must be unchanged.
  for (std::size_t i = 0; i < responseNow.size(); ++i) {
    if (static_cast<std::int64_t>(i) < copy) {
      // The library may report a larger lenr than it recorded as written; bytes past the recorded
      // ones have no known value and are not compared.
      if (i < c->wrote.size()) FUZZ_CHECK(responseNow[i] == c->wrote[i], "response byte " + std::to_string(i));
    } else {
      FUZZ_CHECK(responseNow[i] == responseAfter[i], "response byte " + std::to_string(i) +
                                                         " beyond the copy count " + std::to_string(copy));
    }
  }
}

}  // namespace

// Runs once before the first input. The order matters: the libraries are opened and kept here
// before makeLibraryChoices, which closes its own references and relies on these to keep handles
// and addresses valid.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silenceStdout();
  gJvm = new Jvm();
  gLibraryPaths.push_back(fuzz::besideExecutable("libhostilectapi.so"));
  for (const char* name : kEntryPoints) {
    gLibraryPaths.push_back(fuzz::besideExecutable(std::string("libhostilectapi_no_") + name + ".so"));
  }
  // Loaded once and kept: unloadLib's dlclose then only gives a reference back.
  for (const std::string& path : gLibraryPaths) {
    // Without one of its libraries the target could not tell an expected link error from a broken
    // setup, so it stops at once.
    if (dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL) == nullptr) {
      std::fprintf(stderr, "ctapi_fuzz: cannot load %s: %s\n", path.c_str(), dlerror());
      std::abort();
    }
  }
  makeLibraryChoices();
  return 0;
}

// Runs one input as a sequence of native calls. Slots persist from call to call, so a later one
// can use or unload what an earlier one loaded, while the fake JVM, the failure plan and the list
// of library calls start afresh each time.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::beginInput(data, size);
  // The slot table outlives an input, so it is emptied here; otherwise a result would depend on
  // the inputs run before and a crash could not be repeated from its input alone.
  ctapi_fuzz::clearSlots();
  gLastIndex = 0;
  // The input is tested only between calls; a call that runs out of bytes midway gets zeros for
  // the rest of its arguments.
  for (int n = 0; n < kMaxCallsPerInput && fuzz::inputLeft(); ++n) {
    gJvm->reset();
    const unsigned method = takeByte() % 5;
    fuzz::faults().plan(takeByte());
    // Must follow reset and come before the native call, as it restarts the count of fallible
    // calls and clears fired().
    fuzz::faults().install(*gJvm);
    // Each method's checks take the list as the calls of this one native call, so earlier ones
    // must be gone.
    fuzz::clearLibCalls();
    switch (method) {
      case 0: callInitLib(); break;
      case 1: callUnloadLib(); break;
      case 2: callInitOrClose(true); break;
      case 3: callInitOrClose(false); break;
      default: callData(); break;
    }
  }
  gJvm->reset();  // the fake JVM's heap goes with the input
  fuzz::endInput();
  return 0;
}
