// What both fuzz targets share: the input that drives the calls and the hostile library's
// answers, the record of what the library did, JNI failures planned from the input, and the
// invariant checks that abort (so that libFuzzer reports a crash and keeps the input).
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FakeJni.h"
#include "hostile.h"

namespace fuzz {

// The one input stream: the target reads the next call and its arguments from it, the
// hostile library its answers, in the order the calls happen.
void beginInput(const std::uint8_t* data, std::size_t size);
bool inputLeft();
std::uint64_t take(unsigned bytes);  // 0 past the end
inline unsigned takeByte() { return static_cast<unsigned>(take(1)); }

// A library call as the target keeps it.
struct LibCall {
  int fn = 0;
  std::int64_t rv = 0;
  std::uint64_t in[5] = {};
  const void* inPointer[2] = {};
  std::uint64_t out[3] = {};
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> wrote;
  std::vector<std::uint8_t> wroteInto;
};
// The library calls since the last clearLibCalls.
const std::vector<LibCall>& libCalls();
void clearLibCalls();
// The only call of fn, or nullptr; more than one aborts.
const LibCall* onlyCall(int fn);

// At most one JNI failure per native call, planned from one input byte: which of the call's
// fallible JNI calls fails, and how, of the ways a JVM fails there. Region functions and
// object-array elements are never failed: a JVM fails them only for a bad index (or a wrong
// element type), which the fake JVM reports itself.
class JniFaults {
 public:
  void install(fakejni::Jvm& jvm);  // after every Jvm::reset
  void plan(unsigned byte);
  bool fired() const { return fired_; }
  std::string planned() const;  // for the trace, before the call
  std::string outcome() const;  // after it

 private:
  int failAt_ = 0;  // 0: none
  unsigned kind_ = 0;
  int seen_ = 0;
  bool fired_ = false;
  fakejni::Fn firedFn_ = fakejni::Fn::GetVersion;
};
// The one plan, for the native call under way.
JniFaults& faults();

// The trace of the current input, printed with any failed check, and after each input when
// FUZZ_TRACE is set (to see what a seed or a crash input does). Bytes outside printable
// ASCII are shown as \xNN.
void trace(const std::string& line);
void endInput();
[[noreturn]] void fail(const std::string& what);
#define FUZZ_CHECK(cond, what)                                                        \
  do {                                                                                \
    if (!(cond)) ::fuzz::fail(std::string(__FILE__ ":") + std::to_string(__LINE__) +  \
                              ": " #cond ": " + (what));                              \
  } while (0)

// After every native call: no JNI misuse (a call with an exception pending other than the
// allowed ones, a bad release, a write outside a borrowed buffer), nothing left borrowed.
void checkJvm(const fakejni::Jvm& jvm);

// The pending exception's class and message, or "" when none.
std::string pendingText(const fakejni::Jvm& jvm);
bool pendingIs(const fakejni::Jvm& jvm, const char* className, const char* message);
// A ParseException with this message and error offset.
bool pendingParse(const fakejni::Jvm& jvm, const char* message, jint code);

// Files beside the fuzz executable (the hostile libraries).
std::string besideExecutable(const std::string& name);
// Keeps the bridge's initLib line off the output libFuzzer writes to.
void silenceStdout();

}  // namespace fuzz
