// The "!" maintenance commands, run through the extended-command framework.
#pragma once

#include "controller/core/at_extended.h"

namespace modem {

void at_bang_XPAR(at_msg_buf* msg);
void at_bang_XBOARD(at_msg_buf* msg);
void at_bang_XMA(at_msg_buf* msg);
void at_bang_XPME(at_msg_buf* msg);
void at_bang_XROFF(at_msg_buf* msg);
void at_bang_XMSES(at_msg_buf* msg);
void at_bang_XDLP(at_msg_buf* msg);

}  // namespace modem
