/* A tiny stand-in module for the loader's tests: each build variant misses or
   fails one step of loading. Every C_Initialize call is recorded in the file
   named by FAKE_MODULE_LOG. */
#include <stdio.h>
#include <stdlib.h>

#include <p11-kit/pkcs11.h>

#define EXPORT __attribute__((visibility("default")))

#if defined(FAKE_GOOD)
EXPORT const char fake_module_variant[] = "good";
#elif defined(FAKE_NO_AUX)
EXPORT const char fake_module_variant[] = "no_aux";
#elif defined(FAKE_LIST_FAILS)
EXPORT const char fake_module_variant[] = "list_fails";
#else
EXPORT const char fake_module_variant[] = "init_fails";
#endif

static CK_RV Initialize(CK_VOID_PTR args)
{
    const char* log = getenv("FAKE_MODULE_LOG");
    if (log != NULL) {
        FILE* f = fopen(log, "a");
        if (f != NULL) {
            fprintf(f, "init %s\n", args == NULL ? "null" : "args");
            fclose(f);
        }
    }
#ifdef FAKE_INIT_FAILS
    return CKR_GENERAL_ERROR;
#else
    return CKR_OK;
#endif
}

static CK_FUNCTION_LIST list = {.version = {2, 40}, .C_Initialize = Initialize};

EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out)
{
#ifdef FAKE_LIST_FAILS
    (void)out;
    (void)list;
    return CKR_GENERAL_ERROR;
#else
    *out = &list;
    return CKR_OK;
#endif
}

#ifndef FAKE_NO_AUX
static unsigned char aux[242] = {1, 0};

EXPORT CK_RV E_GetAuxFunctionList(void** out)
{
    *out = aux;
    return CKR_OK;
}
#endif
