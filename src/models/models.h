#pragma once

// Every shared record. Files that need a few include their group's header instead:
// models/account.h, storage.h, share.h, media.h, chat.h, llm.h, paid.h.
#include "models/account.h"
#include "models/chat.h"
#include "models/llm.h"
#include "models/media.h"
#include "models/paid.h"
#include "models/share.h"
#include "models/storage.h"
