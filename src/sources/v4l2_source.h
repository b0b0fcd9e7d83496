// SPDX-License-Identifier: MIT
// The V4L2 capture source's frame delivery, for the event loop (and tests).
#pragma once

// Dequeues one captured buffer and hands it to the source's buffer handler; the event loop
// calls it whenever the capture node is readable. `arg` is the video_source.
void v4l2_source_video_process(void *arg);
