// The host side starts with the terminal console.
namespace host {}
