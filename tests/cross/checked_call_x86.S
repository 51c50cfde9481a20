/* x86 (32-bit) only: calls a function the way a 32-bit JVM calls a native method, and records
 * what the call left in the registers the caller relies on.
 *
 *   void checked_call_x86(void* function, const uint32_t* words, uint32_t count,
 *                         CheckedCallRecord* record);   (cdecl)
 *
 * The words are pushed from the last to the first, so that words[0] lies at the lowest
 * address, and the function is called with EBX, ESI, EDI and EBP set to known values. The
 * record gets ESP just before the pushes and right after the return, EBX, ESI, EDI and EBP
 * after the return, and EAX and EDX (the result). A stdcall callee leaves ESP where it was
 * before the pushes; a cdecl one leaves the words on the stack.
 *
 * The callee may leave ESP anywhere: nothing after the call is addressed through ESP or the
 * callee-saved registers. The state lives in a static block reached from the code's own
 * position (the GOT on ELF, an absolute address on PE), and 256 bytes of slack lie between
 * the saved registers and the pushed words, so that a callee which pops too much does not
 * overwrite them. One call at a time: the block is shared. */

#define CONCAT_(a, b) a##b
#define CONCAT(a, b) CONCAT_(a, b)
#define SYMBOL(name) CONCAT(__USER_LABEL_PREFIX__, name)

/* Offsets of CheckedCallRecord (checked_call.h). */
#define RECORD_ESP_BEFORE 0
#define RECORD_ESP_AFTER 4
#define RECORD_EBX 8
#define RECORD_ESI 12
#define RECORD_EDI 16
#define RECORD_EBP 20
#define RECORD_EAX 24
#define RECORD_EDX 28

/* Offsets in the static block. */
#define STATE_ENTRY_ESP 0
#define STATE_RECORD 4
#define STATE_FUNCTION 8

/* The values the callee-saved registers go in with (checked_call.h has the same). */
#define CANARY_EBX 0x0B0B1EB1
#define CANARY_ESI 0x51515EE1
#define CANARY_EDI 0xD1D1DEE1
#define CANARY_EBP 0xEB9EB9E1

#define SLACK 256

/* Loads the static block's address into ECX, using no register but ECX. */
#if defined(__ELF__)
#define LOAD_STATE                                \
  call 1f;                                        \
1:                                                \
  popl %ecx;                                      \
  addl $_GLOBAL_OFFSET_TABLE_ + (. - 1b), %ecx;   \
  leal checked_call_state@GOTOFF(%ecx), %ecx
#else
#define LOAD_STATE leal checked_call_state, %ecx
#endif

  .text
  .p2align 4
  .globl SYMBOL(checked_call_x86)
#if defined(__ELF__)
  .type SYMBOL(checked_call_x86), @function
#endif
SYMBOL(checked_call_x86):
  pushl %ebp
  pushl %ebx
  pushl %esi
  pushl %edi
  /* Arguments above the four saved registers and the return address. */
  LOAD_STATE
  movl %esp, STATE_ENTRY_ESP(%ecx)
  movl 20(%esp), %eax
  movl %eax, STATE_FUNCTION(%ecx)
  movl 32(%esp), %eax
  movl %eax, STATE_RECORD(%ecx)
  movl 24(%esp), %esi  /* words */
  movl 28(%esp), %edx  /* count */

  /* The words end on a 16-byte boundary, as the i386 System V ABI wants at a call. */
  subl $SLACK, %esp
  leal 0(,%edx,4), %edi
  subl %edi, %esp
  andl $-16, %esp
  addl %edi, %esp
  movl %esp, RECORD_ESP_BEFORE(%eax)
2:
  testl %edx, %edx
  jz 3f
  decl %edx
  pushl (%esi,%edx,4)
  jmp 2b
3:
  movl STATE_FUNCTION(%ecx), %eax
  movl $CANARY_EBX, %ebx
  movl $CANARY_ESI, %esi
  movl $CANARY_EDI, %edi
  movl $CANARY_EBP, %ebp
  call *%eax

  /* ECX is the caller's to lose; everything else is recorded as the callee left it. */
  LOAD_STATE
  movl STATE_RECORD(%ecx), %ecx
  movl %ebx, RECORD_EBX(%ecx)
  movl %esi, RECORD_ESI(%ecx)
  movl %edi, RECORD_EDI(%ecx)
  movl %ebp, RECORD_EBP(%ecx)
  movl %eax, RECORD_EAX(%ecx)
  movl %edx, RECORD_EDX(%ecx)
  /* LOAD_STATE's push and pop leave ESP as the callee did. */
  movl %esp, RECORD_ESP_AFTER(%ecx)

  LOAD_STATE
  movl STATE_ENTRY_ESP(%ecx), %esp
  popl %edi
  popl %esi
  popl %ebx
  popl %ebp
  ret
#if defined(__ELF__)
  .size SYMBOL(checked_call_x86), . - SYMBOL(checked_call_x86)
#endif

  .data
  .p2align 2
checked_call_state:
  .long 0, 0, 0

#if defined(__ELF__)
  .section .note.GNU-stack, "", @progbits
#endif
