// ObjFactory: the creator registry and object creation from templates.
#include "common/objects/obj_factory.h"

#include <cstring>
#include <vector>

namespace qx {

ObjFactory::CreatorMap& ObjFactory::GetCreators()
{
    static CreatorMap creators;
    return creators;
}

int ObjFactory::RegistObjCreator(CK_ULONG objectClass, CK_ULONG subtype, ObjCreator creator)
{
    auto& bySubtype = GetCreators()[objectClass];
    return bySubtype.emplace(subtype, creator).second ? 1 : 0;
}

IObjPtr ObjFactory::CreateObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    if (count > 0 && !tmpl) return nullptr;
    // Narrow the CK_ULONG lengths in a copy: the caller may reuse its template.
    std::vector<CK_ATTRIBUTE> copy(tmpl, tmpl + count);
    for (auto& attr : copy)
        if (attr.ulValueLen == 8 && IsNarrowedAttribute(attr.type)) attr.ulValueLen = 4;

    const CK_ATTRIBUTE* classAttr = FindAttr(copy.data(), count, CKA_CLASS);
    if (!classAttr || !classAttr->pValue || classAttr->ulValueLen != 4) return nullptr;
    uint32_t objectClass = 0;
    std::memcpy(&objectClass, classAttr->pValue, sizeof(objectClass));

    // A key's kind is its key type and a certificate's its certificate type,
    // whatever other kind attribute the template carries and in any order;
    // another class is looked up by its key type, else its certificate type.
    auto kindOf = [&copy](CK_ATTRIBUTE_TYPE type, CK_ULONG* kind) {
        for (const auto& attr : copy) {
            if (attr.type == type && attr.pValue && attr.ulValueLen == 4) {
                uint32_t value = 0;
                std::memcpy(&value, attr.pValue, sizeof(value));
                *kind = value;
                return true;
            }
        }
        return false;
    };
    const bool key = objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
    CK_ULONG subtype = 0;
    if (key)
        kindOf(CKA_KEY_TYPE, &subtype);
    else if (objectClass == CKO_CERTIFICATE)
        kindOf(CKA_CERTIFICATE_TYPE, &subtype);
    else if (!kindOf(CKA_KEY_TYPE, &subtype))
        kindOf(CKA_CERTIFICATE_TYPE, &subtype);
    return CreateObject(objectClass, subtype, copy.data(), count);
}

IObjPtr ObjFactory::CreateObject(CK_ULONG objectClass, CK_ULONG subtype, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    const auto& creators = GetCreators();
    auto byClass = creators.find(objectClass);
    if (byClass == creators.end()) return nullptr;
    auto bySubtype = byClass->second.find(subtype);
    if (bySubtype == byClass->second.end() || !bySubtype->second) return nullptr;
    IObjPtr obj = bySubtype->second();
    if (!obj || obj->Init(tmpl, count) != CKR_OK) return nullptr;
    return obj;
}

}  // namespace qx
