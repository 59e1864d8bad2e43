// The program's own messages on standard error (error lines, progress lines,
// the handlers' lines), and the silencing of the decoders' notes, which are
// not the program's: while the decoders are silenced, standard error's
// descriptor points at /dev/null, and the program's messages go to a copy
// of the real one, so that none is lost, not even a signal handler's.
#pragma once

#include "failure.h"  // MORVEK_PRINTF_FORMAT

namespace morvek::host {

// Where the program's messages go now; safe in a signal handler.
int messageFd();

// Writes text, whole, where the messages go; safe in a signal handler.
void say(const char* text);

// A printf-formatted message, written at once where the messages go.
void tell(const char* format, ...) MORVEK_PRINTF_FORMAT(1, 2);

// Standard error silenced while it lives, for the decoders (the MP3 one
// prints notes of its own while it opens and reads), whatever thread they
// run on. Descriptor 2 is the whole process's: it is made on the thread
// that starts a render's other threads, before it starts them, and ended
// after they are joined, never while another thread could be printing.
// Nests. What else writes to standard error meanwhile (a module's own
// prints) is silenced with the decoders.
class DecoderNotesSilenced {
public:
    DecoderNotesSilenced();
    ~DecoderNotesSilenced();
    DecoderNotesSilenced(const DecoderNotesSilenced&) = delete;
    DecoderNotesSilenced& operator=(const DecoderNotesSilenced&) = delete;
};

}  // namespace morvek::host
