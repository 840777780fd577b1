# Builds the two-layer fixture once per case, each case adding one file to the lower
# layer, and checks that every step up fails the build with its reason.
# -DFIXTURE=<fixture dir> -DWORK=<scratch dir> -DLAYERS_CMAKE=<cmake/layers.cmake>
# -DGENERATOR=<generator> -DCXX=<compiler>
set(failures "")

# An empty `expected` means the build must pass.
function(check_case name file expected content)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(COPY ${FIXTURE}/ DESTINATION ${dir}/source)
  file(WRITE ${dir}/source/src/${file} "${content}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${dir}/source -B ${dir}/build -G ${GENERATOR}
            -DCMAKE_CXX_COMPILER=${CXX} -DVENTRIX_LAYERS_CMAKE=${LAYERS_CMAKE}
    RESULT_VARIABLE configured OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT configured EQUAL 0)
    set(failures "${failures}${name}: the fixture does not configure:\n${out}\n" PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${dir}/build
    RESULT_VARIABLE built OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL "")
    if(NOT built EQUAL 0)
      set(failures "${failures}${name}: a sound layering fails to build:\n${out}\n" PARENT_SCOPE)
    endif()
  elseif(built EQUAL 0)
    set(failures "${failures}${name}: the build passes although it should fail with \"${expected}\"\n"
        PARENT_SCOPE)
  elseif(NOT out MATCHES "${expected}")
    set(failures "${failures}${name}: the build fails without \"${expected}\":\n${out}\n" PARENT_SCOPE)
  endif()
endfunction()

check_case(sound low/extra.cpp ""
  "#include \"low/low.h\"\nint extra() { return lowValue(); }\n")
check_case(include low/up.cpp "up.cpp: #include \"high/high.h\" reaches up into high"
  "#include \"high/high.h\"\nint up() { return highValue(); }\n")
# A header no lower unit compiles is still checked.
check_case(header low/up.h "up.h: #include \"high/high.h\" reaches up into high"
  "#pragma once\n#include <high/high.h>\n")
check_case(relative low/up.cpp "leaves its folder by a relative path"
  "#include \"../high/high.h\"\nint up() { return highValue(); }\n")
# In an isolated layer a subfolder keeps to itself and the layer's shared files.
check_case(own_subfolder low/a/x.cpp ""
  "#include \"low/low.h\"\nint x() { return lowValue(); }\n")
check_case(sibling_subfolder low/a/x.cpp "x.cpp: #include \"low/b/y.h\" reaches into b, beside a"
  "#include \"low/b/y.h\"\nint x() { return 0; }\n")
# A hand-written declaration dodges the include check; the link catches the call.
check_case(call low/up.cpp "undefined reference to `highValue\\(\\)'"
  "int highValue();\nint up() { return highValue(); }\n")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE ${WORK})
