// SPDX-License-Identifier: MIT
// Every line the library reports goes to the Android log under the tag "Tavrix", or to the
// application's handler when it installed one (tavrix_set_log_handler).
#pragma once

#include <android/log.h>

#define TAVRIX_LOG_TAG "Tavrix"

namespace tavrix
{

// Set while an application's log handler is installed. Accessed atomically.
extern bool log_handler_present;

inline bool log_handler_installed()
{
	return __atomic_load_n(&log_handler_present, __ATOMIC_ACQUIRE);
}

// Formats the line and hands it to the application's handler.
__attribute__((format(printf, 2, 3))) void log_to_handler(int prio, const char *fmt, ...);

} // namespace tavrix

#define TVX_LOG(prio, ...)                                                                         \
	(::tavrix::log_handler_installed()                                                         \
		 ? ::tavrix::log_to_handler((prio), __VA_ARGS__)                                   \
		 : static_cast<void>(__android_log_print((prio), TAVRIX_LOG_TAG, __VA_ARGS__)))

#define TVX_LOGE(...) TVX_LOG(ANDROID_LOG_ERROR, __VA_ARGS__)
#define TVX_LOGW(...) TVX_LOG(ANDROID_LOG_WARN, __VA_ARGS__)
#define TVX_LOGI(...) TVX_LOG(ANDROID_LOG_INFO, __VA_ARGS__)
#define TVX_LOGD(...) TVX_LOG(ANDROID_LOG_DEBUG, __VA_ARGS__)

// The four characters of a fourcc, lowest byte first, as printf arguments for "%c%c%c%c".
#define TVX_FOURCC_ARGS(f)                                                                         \
	static_cast<char>((f)&0xff), static_cast<char>(((f) >> 8) & 0xff),                         \
		static_cast<char>(((f) >> 16) & 0xff), static_cast<char>(((f) >> 24) & 0xff)
