// Request templates: "auto/*.req.xml" below the current directory.
#include "platform/log_text.h"
#include "platform/codepage.h"
#include "platform/files.h"
#include "soapH.h"
#include "platform/log.h"
#include <cstdio>
#include <cstring>
#include <strings.h>

static const char *TEMPLATE_DIR = "auto";
static const char *TEMPLATE_SUFFIX = ".req.xml";
static const size_t TEMPLATE_LIMIT = 16u << 20;

// Templates come from systems whose file names ignore case: X.REQ.XML is one.
static bool IsTemplateName(const std::string &name)
{
    size_t n = strlen(TEMPLATE_SUFFIX);
    return name.size() > n && strcasecmp(name.c_str() + name.size() - n, TEMPLATE_SUFFIX) == 0;
}

// The template's path, or false when the name would leave "auto" (by "..",
// an absolute name or a link). Sub-folders of "auto" stay allowed.
static bool TemplatePath(const std::string &name, std::string *path)
{
    std::string base, target;
    if (name.empty() || name[0] == '/' || !ResolvePath(TEMPLATE_DIR, &base))
        return false;
    if (!ResolvePath(std::string(TEMPLATE_DIR) + "/" + name, &target))
        return false;
    if (target.compare(0, base.size() + 1, base + "/") != 0 || !FileExists(target))
        return false;
    *path = target;
    return true;
}

int ns__GetReqXmlList(struct soap *soap, ns__ReqXmlList &result)
{
    result.nNum = 0;
    std::vector<std::string> names;
    if (ListDirectory(TEMPLATE_DIR, &names)) {
        for (const std::string &name : names) {
            if (!IsTemplateName(name))
                continue;
            result.ReqXml.push_back(MakeValidUtf8(name));
            result.nNum++;
        }
    }
    if (result.nNum == 0) {
        Log(LOG_WARNING, "find auto/*.req.xml error.");
        return -1;
    }
    return SOAP_OK;
}

int ns__GetReqXmlFile(struct soap *soap, std::string strXmlName, std::string &strXmlContent)
{
    std::string path, text;
    if (!TemplatePath(strXmlName, &path) || !ReadTextFile(path, TEMPLATE_LIMIT, &text)) {
        Log(LOG_WARNING, "open auto/%s error.", LogSafeText(strXmlName).c_str());
        return -1;
    }
    // Templates are bytes of the legacy code page unless they are UTF-8.
    strXmlContent = MakeValidUtf8(text);
    return SOAP_OK;
}
