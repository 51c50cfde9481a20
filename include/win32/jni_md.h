/* The machine-dependent JNI types and linkage for the Windows builds (MinGW-w64). A Linux JDK
 * ships only its Linux variant of this header, whose linkage and integer widths do not fit
 * Windows: there a long is 32 bits and the natives are exported by __declspec(dllexport).
 *
 * JNIEXPORT is only defined when the build has not defined it: the Windows x86 build defines
 * it empty and names its exports through a .def file, so that they carry the decorated
 * _name@N form a 32-bit JVM looks up first. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#ifndef JNIEXPORT
#define JNIEXPORT __declspec(dllexport)
#endif
#define JNIIMPORT __declspec(dllimport)
/* __stdcall on x86; the compiler ignores it on x86-64, where there is one convention. */
#define JNICALL __stdcall

typedef long jint;          /* 32 bits: Windows keeps long at 32 bits on x86 and x86-64 */
typedef long long jlong;    /* 64 bits */
typedef signed char jbyte;

#endif /* !_JAVASOFT_JNI_MD_H_ */
