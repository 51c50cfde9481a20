#include "PcscTestSupport.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>

namespace pcsc_test {

namespace {

void* openLibrary(const std::string& path) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
#else
  // RTLD_LOCAL keeps the exported names out of the global scope, so several copies with the same
  // symbols can be loaded side by side; lookups go through the handle.
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

void* symbolOf(void* module, const char* name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

void closeLibrary(void* module) {
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(module));
#else
  dlclose(module);
#endif
}

template <typename T>
T symbolAs(void* module, const char* name) {
  // A failed load gives null pointers here instead of a lookup on a null handle, which dlsym may
  // take as a search of the whole process.
  return module == nullptr ? nullptr : reinterpret_cast<T>(symbolOf(module, name));
}

// A Windows caller names its library with a drive and backslashes; the build hands the test
// the directory in the host's form.
std::string platformPath(std::string path) {
#if defined(_WIN32)
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}

}  // namespace

std::string fakePcscPath(const std::string& variant) {
  // "" gives "fakepcsc" and "other" gives "fakepcsc_other"; the build's prefix and suffix then go
  // around that name.
  const std::string name = variant.empty() ? "fakepcsc" : "fakepcsc_" + variant;
  return platformPath(std::string(PCSC_TEST_FAKE_DIR) + "/" + PCSC_TEST_FAKE_PREFIX + name + PCSC_TEST_FAKE_SUFFIX);
}

std::string missingLibraryPath() {
  return platformPath(std::string(PCSC_TEST_FAKE_DIR) + "/" + PCSC_TEST_FAKE_PREFIX + "no_such_pcsc" +
                      PCSC_TEST_FAKE_SUFFIX);
}

FakePcsc::FakePcsc(const std::string& variant) : FakePcsc(AtPath{fakePcscPath(variant)}) {}

FakePcsc::FakePcsc(const AtPath& file) : path_(platformPath(file.path)), module_(openLibrary(path_)) {
  set_ = symbolAs<decltype(set_)>(module_, "fake_pcsc_set");
  get_ = symbolAs<decltype(get_)>(module_, "fake_pcsc_get");
  setBytes_ = symbolAs<decltype(setBytes_)>(module_, "fake_pcsc_set_bytes");
  getBytes_ = symbolAs<decltype(getBytes_)>(module_, "fake_pcsc_get_bytes");
  reset_ = symbolAs<decltype(reset_)>(module_, "fake_pcsc_reset");
}

FakePcsc::~FakePcsc() {
  if (module_ != nullptr) closeLibrary(module_);
}

// Calls through the pointer unchecked, so ok() must hold first; the same goes for get, setBytes
// and bytes.
void FakePcsc::set(const char* key, std::int64_t value) const { EXPECT_EQ(0, set_(key, value)) << key; }

std::int64_t FakePcsc::get(const char* key) const {
  const std::int64_t value = get_(key);
  // INT64_MIN is the answer for an unknown key, so it cannot also be used as a stored value.
  EXPECT_NE(INT64_MIN, value) << "unknown key " << key;
  return value;
}

void FakePcsc::setBytes(const char* key, const std::vector<std::uint8_t>& bytes) const {
  EXPECT_EQ(0, setBytes_(key, bytes.data(), static_cast<std::int32_t>(bytes.size()))) << key;
}

std::vector<std::uint8_t> FakePcsc::bytes(const char* key) const {
  // The first call passes no buffer and only learns the length; the second fills a buffer of
  // exactly that size. A negative length fails the check and is then clamped to 0, since casting
  // it to size_t would ask for a huge vector.
  const std::int32_t length = getBytes_(key, nullptr, 0);
  EXPECT_GE(length, 0) << "unknown key " << key;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(std::max<std::int32_t>(length, 0)));
  if (!out.empty()) getBytes_(key, out.data(), static_cast<std::int32_t>(out.size()));
  return out;
}

std::string bindLibrary(const std::string& path) {
  fakejni::Jvm jvm;
  Java_talvoric_smartcard_pcsc_Pcsc_initLib(jvm.env(), nullptr, jvm.newString(path));
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  return e == nullptr ? std::string() : e->className + ": " + e->message;
}

void expectOutcome(const fakejni::Jvm& jvm, const Outcome& expected, bool zeroResult) {
  const fakejni::ExceptionInfo* e = jvm.pendingException();
  if (expected.exceptionClass == nullptr) {
    // The streamed text is evaluated only when the check fails, and then e is not null.
    EXPECT_EQ(nullptr, e) << "pending: " << e->className << ": " << e->message;
    EXPECT_FALSE(zeroResult) << "a zero result without an exception";
    return;
  }
  // A fatal check, because everything below dereferences e; it leaves this function only, not the
  // calling test.
  ASSERT_NE(nullptr, e) << "nothing pending; expected " << expected.exceptionClass;
  EXPECT_EQ(expected.exceptionClass, e->className) << e->message;
  if (expected.message != nullptr) {
    EXPECT_TRUE(e->hasMessage);
    EXPECT_EQ(expected.message, e->message);
  }
  if (e->className == kParseException) {
    EXPECT_TRUE(e->hasErrorOffset);
    EXPECT_EQ(expected.errorOffset, e->errorOffset);
  }
  EXPECT_TRUE(zeroResult) << "a real result with an exception pending";
}

void expectJniDiscipline(const fakejni::Jvm& jvm, int commandCopies) {
  using fakejni::Borrow;
  EXPECT_TRUE(jvm.violations().empty()) << jvm.report();
  EXPECT_EQ(0u, jvm.outstandingBorrows());
  for (Borrow kind : {Borrow::ByteElements, Borrow::LongElements, Borrow::StringUTFChars, Borrow::StringChars}) {
    EXPECT_EQ(jvm.borrowCount(kind), jvm.releaseCount(kind)) << "borrow kind " << static_cast<int>(kind);
  }
  for (jint mode : jvm.releaseModes(Borrow::ByteElements)) EXPECT_EQ(JNI_ABORT, mode);
  EXPECT_EQ(commandCopies, jvm.callCount(fakejni::Fn::GetByteArrayRegion));
}

}  // namespace pcsc_test
