// SPDX-License-Identifier: MIT
// Every line the library reports goes to the Android log under the tag "Tavrix".
#pragma once

#include <android/log.h>

#define TAVRIX_LOG_TAG "Tavrix"

#define TVX_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TAVRIX_LOG_TAG, __VA_ARGS__)
#define TVX_LOGW(...) __android_log_print(ANDROID_LOG_WARN, TAVRIX_LOG_TAG, __VA_ARGS__)
#define TVX_LOGI(...) __android_log_print(ANDROID_LOG_INFO, TAVRIX_LOG_TAG, __VA_ARGS__)
#define TVX_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, TAVRIX_LOG_TAG, __VA_ARGS__)

// The four characters of a fourcc, lowest byte first, as printf arguments for "%c%c%c%c".
#define TVX_FOURCC_ARGS(f)                                                                         \
	static_cast<char>((f)&0xff), static_cast<char>(((f) >> 8) & 0xff),                         \
		static_cast<char>(((f) >> 16) & 0xff), static_cast<char>(((f) >> 24) & 0xff)
