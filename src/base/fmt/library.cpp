// The compiled part of {fmt}, built once for the whole program.
//
// {fmt} used header-only compiles its formatting engine (the argument
// dispatch, the integer and floating-point writers) into every file that
// formats, and the optimiser's private copies of it cannot be merged at link
// time: they made up 0.8 MB of the client's 2.8 MB of machine code, every
// page of which a running client maps. Built the library's own way,
// files call fmt::vformat and its kin, which live here. Debian ships only the
// headers for the Windows cross build, so this file is the library on both
// platforms and no package has to carry libfmt. It holds what the library's
// own source holds: the non-template functions of format-inl.h and the
// instantiations format.h declares extern.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

#ifndef FMT_STATIC_THOUSANDS_SEPARATOR
template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;
#endif

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view, basic_format_args<FMT_BUFFER_CONTEXT(char)>,
                                 locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE
