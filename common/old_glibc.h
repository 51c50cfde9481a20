// Forced into every source of the Linux deliverables (the compiler's -include), so that they
// load on glibc 2.17 and later, not only on the glibc they were built with. glibc 2.34 moved
// the loader calls from libdl.so.2 into libc.so.6 and gave them a new version there; a plain
// reference binds that new version, which older systems lack. Each reference is bound to the
// version these calls had before, which glibc still provides, and the link adds libdl.so.2,
// where older systems keep them. Undefined references only: a name a file does not use
// creates nothing.
#pragma once

#if defined(__linux__)
#if defined(__x86_64__)
__asm__(".symver dlopen, dlopen@GLIBC_2.2.5");
__asm__(".symver dlsym, dlsym@GLIBC_2.2.5");
__asm__(".symver dlclose, dlclose@GLIBC_2.2.5");
__asm__(".symver dlerror, dlerror@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver dlopen, dlopen@GLIBC_2.17");
__asm__(".symver dlsym, dlsym@GLIBC_2.17");
__asm__(".symver dlclose, dlclose@GLIBC_2.17");
__asm__(".symver dlerror, dlerror@GLIBC_2.17");
#elif defined(__i386__)
// dlopen@GLIBC_2.0 is an older variant still: 2.1 is what i386 systems bound until 2.34.
__asm__(".symver dlopen, dlopen@GLIBC_2.1");
__asm__(".symver dlsym, dlsym@GLIBC_2.0");
__asm__(".symver dlclose, dlclose@GLIBC_2.0");
__asm__(".symver dlerror, dlerror@GLIBC_2.0");
#else
#error "no old glibc versions known for this architecture"
#endif
#endif
