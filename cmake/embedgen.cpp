// Turns asset files into one C++ source with a name -> bytes table.
// Usage: embedgen [--header <h> --namespace <ns>] <root> <out.cpp> <file>...
// (names are paths relative to root; the header declares `asset` and `assets()`
// in that namespace, by default "web/assets.h" and velmora::web)
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::string header = "web/assets.h", ns = "velmora::web";
    while (argc > 2 && std::string(argv[1]).rfind("--", 0) == 0) {
        std::string opt = argv[1];
        if (opt == "--header")
            header = argv[2];
        else if (opt == "--namespace")
            ns = argv[2];
        else
            return 2;
        argv += 2;
        argc -= 2;
    }
    if (argc < 3) return 2;
    std::string root = argv[1];
    if (!root.empty() && root.back() != '/') root += '/';
    std::string outPath = argv[2];
    std::string tmp = outPath + ".tmp";
    FILE* out = std::fopen(tmp.c_str(), "w");
    if (!out) return 1;
    std::fprintf(out, "#include \"%s\"\nnamespace %s {\nnamespace {\n", header.c_str(), ns.c_str());
    std::vector<std::string> names;
    for (int i = 3; i < argc; i++) {
        std::string path = argv[i];
        std::ifstream in(path, std::ios::binary);
        if (!in) { std::fclose(out); return 1; }
        std::vector<unsigned char> data((std::istreambuf_iterator<char>(in)), {});
        std::string name = path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
        std::fprintf(out, "const unsigned char a%d[] = {", i);
        for (size_t k = 0; k < data.size(); k++) std::fprintf(out, "%s%u", k == 0 ? "\n" : (k % 32 ? "," : ",\n"), data[k]);
        std::fprintf(out, "%s0};\n", data.empty() ? "" : ",");
        names.push_back(name);
    }
    std::fprintf(out, "const asset table[] = {\n");
    for (size_t i = 0; i < names.size(); i++)
        std::fprintf(out, "  {\"%s\", std::string_view(reinterpret_cast<const char*>(a%zu), sizeof(a%zu) - 1)},\n",
                     names[i].c_str(), i + 3, i + 3);
    std::fprintf(out, "};\n}\nstd::span<const asset> assets() { return {table, sizeof(table) / sizeof(table[0])}; }\n}\n");
    std::fclose(out);
    return std::rename(tmp.c_str(), outPath.c_str()) == 0 ? 0 : 1;
}
