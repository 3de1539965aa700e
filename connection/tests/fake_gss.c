/* A stand-in GSS-API library for the loader tests: every entry point is a
   stub; macros leave entries out or add the marker symbols. Its
   gss_display_status answers one line for a routine status and two lines
   for a mechanism status. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef uint32_t u32;
struct buf { size_t length; void* value; };

#define STUB(name) u32 name(void) { return 0; }

STUB(gss_import_name)
STUB(gss_acquire_cred)
STUB(gss_indicate_mechs)
STUB(gss_display_name)
#ifndef FAKE_NO_COMPARE
STUB(gss_compare_name)
#endif
STUB(gss_release_name)
STUB(gss_canonicalize_name)
STUB(gss_export_name)
STUB(gss_duplicate_name)
#ifndef FAKE_NO_OPTIONAL
STUB(gss_inquire_names_for_mech)
STUB(gss_inquire_mechs_for_name)
STUB(gss_import_sec_context)
#endif
STUB(gss_add_cred)
STUB(gss_inquire_cred)
STUB(gss_inquire_cred_by_mech)
STUB(gss_release_cred)
STUB(gss_init_sec_context)
STUB(gss_accept_sec_context)
STUB(gss_delete_sec_context)
STUB(gss_context_time)
STUB(gss_inquire_context)
STUB(gss_wrap_size_limit)
STUB(gss_export_sec_context)
STUB(gss_get_mic)
STUB(gss_verify_mic)
STUB(gss_wrap)
STUB(gss_unwrap)
STUB(gss_test_oid_set_member)
STUB(gss_create_empty_oid_set)
STUB(gss_add_oid_set_member)
STUB(gss_release_oid_set)

#ifndef FAKE_NO_DISPLAY
static void fill(struct buf* b, const char* text)
{
    b->length = strlen(text);
    b->value = malloc(b->length + 1);
    memcpy(b->value, text, b->length + 1);
}

u32 gss_display_status(u32* minor, u32 status, int type, void* mech, u32* context, struct buf* out)
{
    (void)mech;
    *minor = 0;
    if (type == 1) {
        fill(out, status == 0x00100000u ? "major unavailable" : "major other");
        *context = 0;
    } else {
        fill(out, *context == 0 ? "minor one" : "minor two");
        *context = *context == 0 ? 1 : 0;
    }
    return 0;
}
#endif

u32 gss_release_buffer(u32* minor, struct buf* b)
{
    *minor = 0;
    free(b->value);
    b->value = NULL;
    b->length = 0;
    return 0;
}

#ifdef FAKE_MARKERS
int internal_krb5_gss_initialize;
#endif
#if defined(FAKE_MARKERS) || defined(FAKE_ONE_MARKER)
int gssd_pname_to_oid;
#endif
