/* SPDX-License-Identifier: Apache-2.0 */
/* Symbol export and C linkage macros shared by every public vexa header.
 * The library is built with hidden visibility; only names marked VEXA_API leave libvexa.so. */
#ifndef VEXA_EXPORT_H
#define VEXA_EXPORT_H

#if defined(_WIN32)
#if defined(VEXA_BUILD)
#define VEXA_API __declspec(dllexport)
#else
#define VEXA_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VEXA_API __attribute__((visibility("default")))
#else
#define VEXA_API
#endif

#if defined(__GNUC__)
#define VEXA_PRINTF(fmt_idx, first_arg) __attribute__((format(printf, fmt_idx, first_arg)))
#else
#define VEXA_PRINTF(fmt_idx, first_arg)
#endif

#ifdef __cplusplus
#define VEXA_BEGIN_DECLS extern "C" {
#define VEXA_END_DECLS }
#else
#define VEXA_BEGIN_DECLS
#define VEXA_END_DECLS
#endif

#endif /* VEXA_EXPORT_H */
