/* The PNG decoder of the window icon (Debian's Linux build links libstb for it). */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb_image.h>
