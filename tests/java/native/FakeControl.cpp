// JNI access for the Java tests to the control interface of a fake library (fake PC/SC or
// fake CT-API): the test names the library's path, which the bridge loads as well, and the
// prefix of its control functions (<prefix>_set, _get, _set_bytes, _get_bytes, _reset).

#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

// Function pointers looked up once by open. Java keeps the struct's address as an opaque jlong
// handle and passes it to every other native here, so the handle must come from a successful open.
struct Control {
  int (*set)(const char*, int64_t);
  int64_t (*get)(const char*);
  int (*setBytes)(const char*, const uint8_t*, int32_t);
  int32_t (*getBytes)(const char*, uint8_t*, int32_t);
  void (*reset)();
};

// Loading a file that the process already has loaded yields the same instance, which is how a test
// scripts the very library the bridge is talking to.
void* openLibrary(const char* path) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(LoadLibraryA(path));
#else
  return dlopen(path, RTLD_LAZY);
#endif
}

void* symbol(void* library, const std::string& name) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
#else
  return dlsym(library, name.c_str());
#endif
}

// Leaves a Java exception pending without stopping the C++ code, so a caller has to return right
// after it. If the class is not found, the exception raised by FindClass stays pending instead.
void fail(JNIEnv* env, const std::string& message) {
  jclass cls = env->FindClass("java/lang/IllegalStateException");
  if (cls != nullptr) env->ThrowNew(cls, message.c_str());
}

// Borrows a Java string's modified UTF-8 bytes for one scope. The destructor may run after fail()
// has raised an exception, which is fine because JNI permits ReleaseStringUTFChars while one is
// pending.
class Utf {
 public:
  Utf(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(env->GetStringUTFChars(s, nullptr)) {}
  ~Utf() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(s_, chars_);
  }
  const char* get() const { return chars_; }

 private:
  JNIEnv* env_;
  jstring s_;
  const char* chars_;
};

Control* control(jlong handle) { return reinterpret_cast<Control*>(static_cast<intptr_t>(handle)); }

}  // namespace

extern "C" {

// Resolves the five functions from the prefix: "fake_pcsc" gives fake_pcsc_set, fake_pcsc_get and
// so on. A return of 0 comes with a pending exception, so Java never sees it as a handle.
JNIEXPORT jlong JNICALL Java_talvoric_smartcard_test_FakeLibrary_open(JNIEnv* env, jclass, jstring jPath,
                                                                      jstring jPrefix) {
  Utf path(env, jPath);
  Utf prefix(env, jPrefix);
  void* library = openLibrary(path.get());
  if (library == nullptr) {
    fail(env, std::string("cannot open ") + path.get());
    return 0;
  }
  const std::string p(prefix.get());
  Control* c = static_cast<Control*>(std::calloc(1, sizeof(Control)));
  c->set = reinterpret_cast<decltype(c->set)>(symbol(library, p + "_set"));
  c->get = reinterpret_cast<decltype(c->get)>(symbol(library, p + "_get"));
  c->setBytes = reinterpret_cast<decltype(c->setBytes)>(symbol(library, p + "_set_bytes"));
  c->getBytes = reinterpret_cast<decltype(c->getBytes)>(symbol(library, p + "_get_bytes"));
  c->reset = reinterpret_cast<decltype(c->reset)>(symbol(library, p + "_reset"));
  // All five are needed, since the other natives call through the pointers without a null check.
  if (!c->set || !c->get || !c->setBytes || !c->getBytes || !c->reset) {
    std::free(c);
    fail(env, std::string("no control functions ") + p + "_* in " + path.get());
    return 0;
  }
  return static_cast<jlong>(reinterpret_cast<intptr_t>(c));
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_test_FakeLibrary_set(JNIEnv* env, jclass, jlong handle, jstring jKey,
                                                                    jlong value) {
  Utf key(env, jKey);
  if (control(handle)->set(key.get(), value) != 0) fail(env, std::string("unknown key ") + key.get());
}

JNIEXPORT jlong JNICALL Java_talvoric_smartcard_test_FakeLibrary_get(JNIEnv* env, jclass, jlong handle, jstring jKey) {
  Utf key(env, jKey);
  const int64_t value = control(handle)->get(key.get());
  // INT64_MIN is the library's mark for an unknown key, so it cannot be used as a stored value.
  if (value == INT64_MIN) fail(env, std::string("unknown key ") + key.get());
  return value;
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_test_FakeLibrary_setBytes(JNIEnv* env, jclass, jlong handle,
                                                                         jstring jKey, jbyteArray jValue) {
  Utf key(env, jKey);
  const jsize length = env->GetArrayLength(jValue);
  jbyte* bytes = env->GetByteArrayElements(jValue, nullptr);
  const int rc = control(handle)->setBytes(key.get(), reinterpret_cast<const uint8_t*>(bytes), length);
  // The library only read the bytes, so JNI_ABORT drops the borrowed buffer without copying it
  // back to the Java array.
  env->ReleaseByteArrayElements(jValue, bytes, JNI_ABORT);
  if (rc != 0) fail(env, std::string("unknown key ") + key.get());
}

JNIEXPORT jbyteArray JNICALL Java_talvoric_smartcard_test_FakeLibrary_getBytes(JNIEnv* env, jclass, jlong handle,
                                                                               jstring jKey) {
  Utf key(env, jKey);
  // A capacity of 0 copies nothing and asks only for the length, which then sizes the Java array
  // for the second call.
  const int32_t length = control(handle)->getBytes(key.get(), nullptr, 0);
  if (length < 0) {
    fail(env, std::string("unknown key ") + key.get());
    return nullptr;
  }
  jbyteArray result = env->NewByteArray(length);
  if (result == nullptr) return nullptr;
  jbyte* bytes = env->GetByteArrayElements(result, nullptr);
  control(handle)->getBytes(key.get(), reinterpret_cast<uint8_t*>(bytes), length);
  // Mode 0 copies the filled buffer back into the array; with JNI_ABORT Java could receive zeros.
  env->ReleaseByteArrayElements(result, bytes, 0);
  return result;
}

JNIEXPORT void JNICALL Java_talvoric_smartcard_test_FakeLibrary_reset(JNIEnv*, jclass, jlong handle) {
  control(handle)->reset();
}

}  // extern "C"
