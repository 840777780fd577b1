# Reads the package description (assets/package.yaml), the one place that holds the
# application's name, summary, details and version. The bridge reads its version from
# the same file at start-up, so the build takes the version the same way: the first
# "version:" line, from its first digit up to the first blank or "+". Text after a "+"
# is build metadata: the bridge never shows it, the Debian package takes it as its
# revision (so a rebuild of one version still upgrades).
#
# ventrix_read_package_description(<file>) sets, in the caller's scope:
#   VENTRIX_PACKAGE_NAME     the "name:" value
#   VENTRIX_PACKAGE_SUMMARY  the "description:" value (one line)
#   VENTRIX_PACKAGE_DETAILS  the "details:" block, its lines as written (without their
#                            indentation; readers fold them into one paragraph)
#   VENTRIX_VERSION          the version the bridge reports, e.g. 0.1.0
#   VENTRIX_VERSION_NUMBERS  its leading dotted numbers, for project(VERSION)
#   VENTRIX_BUILD_METADATA   the text after "+", or empty
#   VENTRIX_DEBIAN_VERSION   the Debian upstream version (a "-" becomes "~", so
#                            2.0.0-beta sorts before 2.0.0 as it does for people)
#   VENTRIX_DEBIAN_REVISION  the Debian revision (the build metadata), or empty

function(ventrix_read_package_description file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Package description ${file} is missing")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  file(READ "${file}" text)
  string(REPLACE "\r\n" "\n" text "${text}")

  # As the start-up's pattern "^version:\s*([0-9][^\s+]*)" with multi-line anchors: the
  # blanks after the colon may run over line ends.
  if(NOT text MATCHES "(^|\n)version:[ \t\r\n]*([0-9][^ \t\r\n+]*)(\\+([^ \t\r\n]*))?")
    message(FATAL_ERROR "${file}: no \"version:\" line whose value starts with a digit; "
                        "the package and the bridge take their version from it")
  endif()
  set(version "${CMAKE_MATCH_2}")
  set(metadata "${CMAKE_MATCH_4}")
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?" numbers "${version}")

  string(REPLACE "-" "~" debian_version "${version}")
  if(NOT debian_version MATCHES "^[0-9][A-Za-z0-9.~]*$")
    message(FATAL_ERROR "${file}: version \"${version}\" cannot be a Debian package "
                        "version (letters, digits, \".\", \"-\" and \"~\" only)")
  endif()
  if(NOT metadata MATCHES "^[A-Za-z0-9.~]*$")
    message(FATAL_ERROR "${file}: build metadata \"${metadata}\" cannot be a Debian "
                        "revision (letters, digits, \".\" and \"~\" only)")
  endif()

  set(name "")
  set(summary "")
  if(text MATCHES "(^|\n)name:[ \t]*([^\n]*)")
    string(STRIP "${CMAKE_MATCH_2}" name)
  endif()
  if(text MATCHES "(^|\n)description:[ \t]*([^\n]*)")
    string(STRIP "${CMAKE_MATCH_2}" summary)
  endif()
  # "details: >" followed by indented lines (a folded block).
  set(details "")
  if(text MATCHES "(^|\n)details:[ \t]*>-?[ \t]*\n(([ \t]+[^\n]*(\n|$)|[ \t]*\n)*)")
    string(REGEX REPLACE "(^|\n)[ \t]+" "\\1" details "${CMAKE_MATCH_2}")
    string(STRIP "${details}" details)
  endif()
  if(name STREQUAL "" OR summary STREQUAL "")
    message(FATAL_ERROR "${file}: \"name:\" and \"description:\" lines are needed")
  endif()

  set(VENTRIX_PACKAGE_NAME "${name}" PARENT_SCOPE)
  set(VENTRIX_PACKAGE_SUMMARY "${summary}" PARENT_SCOPE)
  set(VENTRIX_PACKAGE_DETAILS "${details}" PARENT_SCOPE)
  set(VENTRIX_VERSION "${version}" PARENT_SCOPE)
  set(VENTRIX_VERSION_NUMBERS "${numbers}" PARENT_SCOPE)
  set(VENTRIX_BUILD_METADATA "${metadata}" PARENT_SCOPE)
  set(VENTRIX_DEBIAN_VERSION "${debian_version}" PARENT_SCOPE)
  set(VENTRIX_DEBIAN_REVISION "${metadata}" PARENT_SCOPE)
endfunction()
