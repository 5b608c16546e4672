// SPDX-License-Identifier: Apache-2.0
// Export marker of the host's class library, which the plug-in links.
#pragma once

#if defined(_WIN32)
#if defined(ZODIVEV_BUILDING_LIBRARY)
#define ZODIVEV_API __declspec(dllexport)
#else
#define ZODIVEV_API __declspec(dllimport)
#endif
#else
#define ZODIVEV_API __attribute__((visibility("default")))
#endif
