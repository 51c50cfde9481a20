// JNI reporting helpers shared by both bridges. Classes are looked up within the calling
// native method and never kept.
#pragma once

#include <jni.h>

namespace jni_support {

inline jclass findLinkErrorClass(JNIEnv* env) {
  return env->FindClass("java/lang/UnsatisfiedLinkError");
}

// Raises a java.lang.UnsatisfiedLinkError through the class the native method looked up.
inline void throwLinkError(JNIEnv* env, jclass linkErrorClass, const char* message) {
  env->ThrowNew(linkErrorClass, message);
}

// For a check that stands where the method has not looked the class up itself.
inline void throwLinkError(JNIEnv* env, const char* message) {
  jclass linkErrorClass = findLinkErrorClass(env);
  if (linkErrorClass != nullptr) env->ThrowNew(linkErrorClass, message);
}

inline void throwNew(JNIEnv* env, const char* className, const char* message) {
  jclass cls = env->FindClass(className);
  if (cls != nullptr) env->ThrowNew(cls, message);
}

inline void throwNullPointer(JNIEnv* env, const char* message) {
  throwNew(env, "java/lang/NullPointerException", message);
}

// A report that follows a failed JNI call must not be made while the JVM's exception is
// still pending: JNI allows only a few functions then. The report replaces that exception.
inline void clearPending(JNIEnv* env) {
  if (env->ExceptionCheck()) env->ExceptionClear();
}

// Borrowed byte-array elements with a release mode fixed by the type. release() gives them
// back where the method must; the destructor is only a safety net for early returns.
template <jint Mode>
class ByteElements {
 public:
  ByteElements(JNIEnv* env, jbyteArray array)
      : env_(env), array_(array), bytes_(env->GetByteArrayElements(array, nullptr)) {}
  ByteElements(const ByteElements&) = delete;
  ByteElements& operator=(const ByteElements&) = delete;
  ~ByteElements() { release(); }

  jbyte* get() const { return bytes_; }
  explicit operator bool() const { return bytes_ != nullptr; }

  void release() {
    if (bytes_ != nullptr) {
      env_->ReleaseByteArrayElements(array_, bytes_, Mode);
      bytes_ = nullptr;
    }
  }

 private:
  JNIEnv* env_;
  jbyteArray array_;
  jbyte* bytes_;
};

// Read-only borrow: nothing is copied back into the Java array.
using ReadOnlyBytes = ByteElements<JNI_ABORT>;
// Read-write borrow: the contents are copied back on release.
using WrittenBytes = ByteElements<0>;

}  // namespace jni_support
