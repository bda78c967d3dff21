# Turns the page sources into one HTML document and a C++ source that carries it.
#
#   cmake -DSRC=<dir with page.html, page.css, scripts.list and the scripts> -DOUT_HTML=<file> -DOUT_CPP=<file> -P inline.cmake
#
# The script is the files named in scripts.list, one a line, joined in that
# order into one text (tests/page/assemble.mjs joins them the same way).
# page.html holds four markers: @PAGE_CSS@ and @PAGE_JS@ inside its one <style>
# and <script> element, @STYLE_HASH@ and @SCRIPT_HASH@ where the
# Content-Security-Policy names what may run. The policy lists the SHA-256 of exactly the inlined style and
# script, so nothing else (an injected element, an inline handler) is allowed.

function(vq_hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" n)
  set(result "")
  set(i 0)
  while(i LESS n)
    math(EXPR left "${n} - ${i}")
    if(left GREATER_EQUAL 6)
      set(take 6)
    else()
      set(take ${left})
    endif()
    string(SUBSTRING "${hex}" ${i} ${take} group)
    # Pad the last group to three bytes; the padding characters replace the
    # sextets that come only from padding.
    set(pad 0)
    while(take LESS 6)
      string(APPEND group "00")
      math(EXPR take "${take} + 2")
      math(EXPR pad "${pad} + 1")
    endwhile()
    math(EXPR v "0x${group}")
    foreach(shift 18 12 6 0)
      math(EXPR idx "(${v} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${idx} 1 c)
      string(APPEND result "${c}")
    endforeach()
    if(pad GREATER 0)
      string(LENGTH "${result}" rl)
      math(EXPR keep "${rl} - ${pad}")
      string(SUBSTRING "${result}" 0 ${keep} result)
      foreach(_ RANGE 1 ${pad})
        string(APPEND result "=")
      endforeach()
    endif()
    math(EXPR i "${i} + 6")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

file(READ ${SRC}/page.html html)
file(READ ${SRC}/page.css css)
file(STRINGS ${SRC}/scripts.list scripts)
set(js "")
foreach(script IN LISTS scripts)
  file(READ ${SRC}/${script} part)
  string(APPEND js "${part}")
endforeach()

string(SHA256 css_hex "${css}")
string(SHA256 js_hex "${js}")
vq_hex_to_base64(${css_hex} css_b64)
vq_hex_to_base64(${js_hex} js_b64)

foreach(marker @PAGE_CSS@ @PAGE_JS@ @STYLE_HASH@ @SCRIPT_HASH@)
  string(FIND "${html}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "page.html lacks the marker ${marker}")
  endif()
endforeach()
# </script> or </style> inside the sources would end the element early.
string(TOLOWER "${js}" js_lower)
string(TOLOWER "${css}" css_lower)
string(FIND "${js_lower}" "</script" bad_js)
string(FIND "${css_lower}" "</style" bad_css)
if(NOT bad_js EQUAL -1 OR NOT bad_css EQUAL -1)
  message(FATAL_ERROR "a script or page.css closes its own element")
endif()

string(REPLACE "@STYLE_HASH@" "'sha256-${css_b64}'" html "${html}")
string(REPLACE "@SCRIPT_HASH@" "'sha256-${js_b64}'" html "${html}")

# Splice by position, so that text inside the sources is never taken for a marker.
function(vq_splice text marker content out)
  string(FIND "${text}" "${marker}" at)
  string(LENGTH "${marker}" ml)
  string(SUBSTRING "${text}" 0 ${at} head)
  math(EXPR rest "${at} + ${ml}")
  string(SUBSTRING "${text}" ${rest} -1 tail)
  set(${out} "${head}${content}${tail}" PARENT_SCOPE)
endfunction()
vq_splice("${html}" "@PAGE_JS@" "${js}" html)
vq_splice("${html}" "@PAGE_CSS@" "${css}" html)

string(FIND "${html}" ")vqpage\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the page contains the raw-string delimiter )vqpage\"")
endif()

file(WRITE ${OUT_HTML}.tmp "${html}")
file(COPY_FILE ${OUT_HTML}.tmp ${OUT_HTML} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_HTML}.tmp)
file(WRITE ${OUT_CPP}.tmp "// Generated from src/ui/page by inline.cmake. Do not edit.
#include \"ui/page/page.h\"

namespace velquora::ui {

std::string_view PageHTML() {
  static constexpr std::string_view kPage = R\"vqpage(${html})vqpage\";
  return kPage;
}

}  // namespace velquora::ui
")
file(COPY_FILE ${OUT_CPP}.tmp ${OUT_CPP} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT_CPP}.tmp)
