# Copies SRC to DST unless DST exists: a settings file someone edited stays.
if(NOT EXISTS "${DST}")
    configure_file("${SRC}" "${DST}" COPYONLY)
endif()
