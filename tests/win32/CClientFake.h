/* What the C client needs of the test fixture: a fake connection component registered in its
 * process, answering every request with one text (until it is told another). */
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the fake (CoRegisterClassObject); 0 when done. */
int ZelFakeRegister(const WCHAR* answer);
/* Answers later requests with this text instead. */
void ZelFakeAnswer(const WCHAR* answer);
/* The command and option text of the last request, cut to the buffers; 0 when there was one. */
int ZelFakeLastRequest(WCHAR* command, int commandSize, WCHAR* options, int optionsSize);
/* Revokes the fake and releases what it kept. */
void ZelFakeRevoke(void);

#ifdef __cplusplus
}
#endif
