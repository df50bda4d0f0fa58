/* How large one call of the page interface (window.selvanShell.invoke) may be, and the text that
 * refuses a call; and how much of a main frame's navigation the web process announces. Plain C:
 * the web-process extension refuses a call past the bounds itself, so that nothing of it crosses
 * to the UI process, and answers it with the text the UI process gives any call it does not
 * permit.
 *
 * The shell page's largest call is desktop_sign_in with the longest e-mail address its field takes
 * (254 characters) and a six-digit code: 311 bytes of arguments; the cabinet's appearance report is
 * smaller; the longest command name, desktop_request_link_code, has 25 bytes. The bounds leave ten
 * times that room and more (the shell page's tests hold them to it). A call also carries the
 * address of the frame that makes it, which a page lengthens at will (history.pushState takes tens
 * of megabytes); the shell page's is selvan://localhost/index.html and the cabinet's are its own
 * pages' addresses, far below the bound. */
#ifndef SELVAN_PLATFORM_SHELL_PAGE_CALL_LIMITS_H
#define SELVAN_PLATFORM_SHELL_PAGE_CALL_LIMITS_H

#include <stddef.h>
#include <string.h>

/* In bytes of UTF-8. */
#define SELVAN_COMMAND_NAME_LIMIT 256
#define SELVAN_COMMAND_ARGS_LIMIT 65536
#define SELVAN_CALLER_ADDRESS_LIMIT 65536

/* How much of an address a main frame's page announces it is about to navigate to (the engine's
 * addresses are ASCII: a byte a character), sent with the address's whole length. The start and
 * the length tell the navigation apart when its decision comes, which has the whole address, and
 * the window keeps a few of them at most while the decision never comes (a navigation the page
 * cancelled, or one within the document). */
#define SELVAN_ANNOUNCED_ADDRESS_LIMIT 4096

#define SELVAN_REFUSAL_HEAD "Command "
#define SELVAN_REFUSAL_TAIL " not allowed for this page"
/* A name past the bound is no name of the interface; the page gets none of it back. */
#define SELVAN_REFUSAL_OVERLONG_NAME "Command with an overlong name not allowed for this page"

/* Room for any refusal text and its terminating zero. */
#define SELVAN_REFUSAL_SIZE (sizeof SELVAN_REFUSAL_HEAD - 1 + SELVAN_COMMAND_NAME_LIMIT + sizeof SELVAN_REFUSAL_TAIL)

static inline int selvan_page_call_fits(size_t name_bytes, size_t args_bytes, size_t address_bytes) {
  return name_bytes <= SELVAN_COMMAND_NAME_LIMIT && args_bytes <= SELVAN_COMMAND_ARGS_LIMIT &&
         address_bytes <= SELVAN_CALLER_ADDRESS_LIMIT;
}

/* Writes the refusal of a call named `name` (name_bytes bytes) into text, which holds
 * SELVAN_REFUSAL_SIZE bytes, zero-terminated; answers its length. */
static inline size_t selvan_refusal_text(const char *name, size_t name_bytes, char *text) {
  if (name_bytes > SELVAN_COMMAND_NAME_LIMIT) {
    memcpy(text, SELVAN_REFUSAL_OVERLONG_NAME, sizeof SELVAN_REFUSAL_OVERLONG_NAME);
    return sizeof SELVAN_REFUSAL_OVERLONG_NAME - 1;
  }
  size_t length = 0;
  memcpy(text, SELVAN_REFUSAL_HEAD, sizeof SELVAN_REFUSAL_HEAD - 1);
  length += sizeof SELVAN_REFUSAL_HEAD - 1;
  memcpy(text + length, name, name_bytes);
  length += name_bytes;
  memcpy(text + length, SELVAN_REFUSAL_TAIL, sizeof SELVAN_REFUSAL_TAIL);
  return length + sizeof SELVAN_REFUSAL_TAIL - 1;
}

/* True when `bytes` bytes of UTF-8, the engine's conversion of a text of `units` UTF-16 code units,
 * hold that text exactly as written: the conversion stops at an unpaired surrogate, so nothing may
 * be missing, and a NUL would end the text for whoever reads it as a C string. */
static inline int selvan_text_converted_whole(const char *text, size_t bytes, size_t units) {
  size_t counted = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const unsigned char c = (unsigned char)text[i];
    if (c == 0) return 0;
    /* Each lead byte starts a code point, one unit; four-byte ones take a surrogate pair. */
    if ((c & 0xC0) != 0x80) counted += c >= 0xF0 ? 2 : 1;
  }
  return counted == units;
}

#endif
