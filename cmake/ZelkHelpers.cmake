# Warnings and sanitizers, one function each.

function(zelk_enable_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow
      $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
    if(ZELKTRACE_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# Sanitizers apply to every target of the build, tests included.
macro(zelk_enable_sanitizers)
  if(ZELKTRACE_SANITIZE)
    string(REPLACE ";" "," _zelk_sanitizers "${ZELKTRACE_SANITIZE}")
    add_compile_options(-fsanitize=${_zelk_sanitizers} -fno-omit-frame-pointer
                        -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_zelk_sanitizers})
  endif()
endmacro()
