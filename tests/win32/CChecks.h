/* Checks for the C test clients: each failed check prints its place and counts; the program's
 * exit code is ChecksResult(). */
#pragma once

#include <stdio.h>

static int check_failures;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++check_failures;                                                        \
        }                                                                            \
    } while (0)

#define CHECK_HR(expr, expected)                                                   \
    do {                                                                           \
        HRESULT hr_ = (expr);                                                      \
        if (hr_ != (expected)) {                                                   \
            fprintf(stderr, "%s:%d: %s gave 0x%08lx\n", __FILE__, __LINE__, #expr, \
                    (unsigned long)hr_);                                           \
            ++check_failures;                                                      \
        }                                                                          \
    } while (0)

/* 0 when every check held; else 1, after saying how many failed. */
static int ChecksResult(void) {
    if (check_failures) fprintf(stderr, "%d checks failed\n", check_failures);
    return check_failures ? 1 : 0;
}
