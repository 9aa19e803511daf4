# Read by cpack for each generator. A Debian package is installed under /usr:
# one made from a build configured for another prefix would hold a window that
# does not know itself as the installed copy, so it is refused.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "A Debian package needs a build configured with "
                        "-DCMAKE_INSTALL_PREFIX=/usr (this one: ${CPACK_PACKAGING_INSTALL_PREFIX}); "
                        "scripts/package.sh makes one.")
endif()
