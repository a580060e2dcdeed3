# SPDX-License-Identifier: BSL-1.0
# Copyright 2026 Kestrin Time Boost
#
# Read by cpack for each generator. The DEB generator puts CPACK_PACKAGE_DESCRIPTION_SUMMARY, one
# line for all packages, above each component's description, unless it is CPack's own default.
# Each package's description begins with a summary of its own, so the DEB run sets that default.
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
