// The JNI floor of the CT-API row: the JNI calls of the bridge's data native in the same order
// (the command's elements, the class lookup, the command's length, CT_data with a 65000-byte
// buffer, the command given back with mode 0, the response's length and elements, the byte
// copy, the response given back with mode 0) against the same in-process library, and no
// checks. And the C floor: CT_data alone in a loop.

#include <dlfcn.h>
#include <jni.h>

#include <cstdint>

namespace {

using IU8 = std::uint8_t;
using IU16 = std::uint16_t;
using IS8 = std::int8_t;
using CtDataFn = IS8 (*)(IU16 ctn, IU8* dad, IU8* sad, IU16 lenc, IU8* command, IU16* lenr, IU8* response);

// The bridge's own response buffer size.
constexpr IU16 kResponseBufferSize = 65000;
constexpr jint kMaxCommandLength = 65535;

CtDataFn CT_DATA = nullptr;

jint smallest(jint a, jint b) { return a < b ? a : b; }

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_talvoric_smartcard_bench_Floor_initCtApi(JNIEnv* env, jclass, jstring jPath) {
  const char* path = env->GetStringUTFChars(jPath, nullptr);
  if (path == nullptr) return JNI_FALSE;
  void* module = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  env->ReleaseStringUTFChars(jPath, path);
  if (module == nullptr) return JNI_FALSE;
  CT_DATA = reinterpret_cast<CtDataFn>(dlsym(module, "CT_data"));
  return CT_DATA != nullptr ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT jint JNICALL Java_talvoric_smartcard_bench_Floor_ctData(JNIEnv* env, jclass, jint, jint jCtn, jint jDad,
                                                                 jint jSad, jint jLenc, jbyteArray jCommand,
                                                                 jint jMaxLenr, jbyteArray jResponse) {
  jbyte* command = env->GetByteArrayElements(jCommand, nullptr);
  IU8 dad = static_cast<IU8>(jDad);
  IU8 sad = static_cast<IU8>(jSad);
  IU16 lenr = kResponseBufferSize;
  env->FindClass("java/lang/UnsatisfiedLinkError");
  env->GetArrayLength(jCommand);
  IU8 response[kResponseBufferSize];
  CT_DATA(static_cast<IU16>(jCtn), &dad, &sad, static_cast<IU16>(jLenc), reinterpret_cast<IU8*>(command), &lenr,
          response);
  env->ReleaseByteArrayElements(jCommand, command, 0);
  const jint copyCount = smallest(smallest(static_cast<jint>(lenr), jMaxLenr), env->GetArrayLength(jResponse));
  jbyte* out = env->GetByteArrayElements(jResponse, nullptr);
  for (jint i = 0; i < copyCount; ++i) out[i] = static_cast<jbyte>(response[i]);
  env->ReleaseByteArrayElements(jResponse, out, 0);
  return static_cast<jint>(lenr);
}

JNIEXPORT jlong JNICALL Java_talvoric_smartcard_bench_Floor_cCtDataLoop(JNIEnv* env, jclass, jint jCtn,
                                                                       jbyteArray jCommand, jint count) {
  IU8 command[kMaxCommandLength];
  const jint commandLength = smallest(env->GetArrayLength(jCommand), kMaxCommandLength);
  env->GetByteArrayRegion(jCommand, 0, commandLength, reinterpret_cast<jbyte*>(command));
  jlong total = 0;
  for (jint i = 0; i < count; ++i) {
    IU8 response[kResponseBufferSize];
    IU8 dad = 0;
    IU8 sad = 2;
    IU16 lenr = kResponseBufferSize;
    CT_DATA(static_cast<IU16>(jCtn), &dad, &sad, static_cast<IU16>(commandLength), command, &lenr, response);
    total += lenr;
  }
  return total;
}

}  // extern "C"
