# Packs the bundled desktop scripts into a bzip2-compressed tar archive and
# writes it as a C++ byte array. -DDIR= -DFILES= -DARCHIVE= -DOUTPUT=
execute_process(
  COMMAND tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --format=ustar -cf - -C ${DIR} ${FILES}
  COMMAND bzip2 -9c
  OUTPUT_FILE ${ARCHIVE}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing the desktop scripts failed: ${rc}")
endif()
file(READ ${ARCHIVE} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
"// Generated from misc/util/xdg at build time.
#include <cstddef>
extern const unsigned char zvXdgBundle[];
extern const size_t zvXdgBundleSize;
const unsigned char zvXdgBundle[] = {
${bytes}
};
const size_t zvXdgBundleSize = sizeof zvXdgBundle;
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
