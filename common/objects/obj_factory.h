// ObjFactory: makes PKCS#11 objects of the registered classes from templates.
#pragma once

#include <map>

#include "common/objects/iobj.h"

namespace qx {

using ObjCreator = IObjPtr (*)();

class ObjFactory {
public:
    // object class -> subtype (key or certificate type) -> creator
    using CreatorMap = std::map<CK_ULONG, std::map<CK_ULONG, ObjCreator>>;

    // 1 when stored; 0 when the pair has a creator already (the first one stays).
    static int RegistObjCreator(CK_ULONG objectClass, CK_ULONG subtype, ObjCreator creator);
    // Picks the class from the first CKA_CLASS and the first usable key or
    // certificate type, applies the template and the class check. Works on a
    // copy: the caller's template is never changed. Empty on any failure.
    static IObjPtr CreateObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    static IObjPtr CreateObject(CK_ULONG objectClass, CK_ULONG subtype, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    static CreatorMap& GetCreators();
};

}  // namespace qx
