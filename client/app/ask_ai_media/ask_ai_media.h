#pragma once
// The assistant's media: copies of attached files in the workspace's `ask-ai-media/<uuid>/`
// (0700 folders, 0600 copies) with their in-memory table of at most 24, the temporary clip files
// `.ask-audio-<uuid>.wav`, the image and audio views a multimodal turn sends, and the removal of
// earlier runs' leftovers at every workspace open. It runs on the calling task's thread (a
// conversion adds a short watcher thread); one process-wide lock serialises the clip files. It
// never follows a link, writes nothing outside the workspace folder and stores nothing in a table.
#include "ask_ai_media/attachments.h"
#include "ask_ai_media/leftovers.h"
#include "ask_ai_media/media_views.h"
#include "ask_ai_media/turn_media.h"
