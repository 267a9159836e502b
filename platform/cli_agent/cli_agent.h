#ifndef CLI_AGENT_H
#define CLI_AGENT_H

/*
 * The command-line agent's C interface, as plug-ins see it. A plug-in
 * registers a command word with a process function (called with the words of
 * a console line, the command word first) and a help function, and prints its
 * output with cli_print_buffer or cli_send_buffer while its process function
 * runs. Plug-ins usually resolve these operations with dlsym at run time.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_COMMAND_NAME_SIZE 20
#define CLI_COMMAND_HELP_SIZE 64

typedef int (*cli_process_func)(int argc, char** argv);
typedef void (*cli_help_func)(char* buffer, int length);

/* Registration record. Its layout is shared with plug-ins built elsewhere. */
typedef struct cli_command_info {
    char name[CLI_COMMAND_NAME_SIZE]; /* NUL-terminated command word */
    char help[CLI_COMMAND_HELP_SIZE]; /* one-line description */
    cli_process_func process_func;
    cli_help_func help_func; /* may be null */
} cli_command_info;

#if UINTPTR_MAX == 0xffffffffffffffffu
#ifdef __cplusplus
#define CLI_STATIC_ASSERT static_assert
#else
#define CLI_STATIC_ASSERT _Static_assert
#endif
CLI_STATIC_ASSERT(offsetof(cli_command_info, name) == 0, "name at byte 0");
CLI_STATIC_ASSERT(offsetof(cli_command_info, help) == 20, "help at byte 20");
CLI_STATIC_ASSERT(offsetof(cli_command_info, process_func) == 88, "process_func at byte 88");
CLI_STATIC_ASSERT(offsetof(cli_command_info, help_func) == 96, "help_func at byte 96");
CLI_STATIC_ASSERT(sizeof(cli_command_info) == 104, "104 bytes in all");
#undef CLI_STATIC_ASSERT
#endif

/* Result codes other than 0. */
#define CLI_AGENT_INVALID (-22)  /* bad record or name */
#define CLI_AGENT_EXISTS (-17)   /* the word is already registered */
#define CLI_AGENT_NOT_FOUND (-2) /* unregister: no such word; a line: unknown word */
#define CLI_AGENT_FAILED (-5)    /* a line's command failed inside the agent */

/* 0 when the command is registered; the record is copied. */
int cli_register_command(const cli_command_info* info);
/* 0 when the command was registered and is now removed. Waits for a line that
 * is running to finish, unless called from that line itself. */
int cli_unregister_command(const char* name);
/* printf-style output to the session whose line is running; returns the
 * number of bytes written, or a negative number when formatting failed. */
int cli_print_buffer(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* Raw output of length bytes to the session whose line is running. */
int cli_send_buffer(const char* buffer, uint64_t length);

/*
 * Optional operations. The four above are all a plug-in needs; a plug-in that
 * finds these too (dlsym) can tell its host more. Each returns 0 on success.
 */

/* Word completion of a registered command: argv holds the command word and the
 * words typed after it that are complete; complete calls add(context, word)
 * for each word that may come next (none: a free argument). */
typedef void (*cli_completion_add)(void* context, const char* word);
typedef void (*cli_complete_func)(int argc, char** argv, cli_completion_add add, void* context);
int cli_register_completion(const char* name, cli_complete_func complete);

/* Lets the lines of a registered command run while another session's line
 * runs: the agent neither makes them wait for the running line nor swaps
 * session state in for them. For commands of the host that keep no state of
 * a plug-in and are safe on any thread (a view of the sessions, ending one). */
int cli_set_command_concurrent(const char* name);

/* The outcome of the running line, for the host's exit status: non-zero marks
 * the line as failed (what the command printed says why). Lines start as 0. */
int cli_set_line_result(int result);

/* Declares size bytes at address as state that belongs to the session, not
 * to the process: every session starts with the bytes as they are now, and
 * the agent swaps a session's copy in before each of its lines and back out
 * after it. Dropped when the command name is unregistered. */
int cli_register_session_state(const char* name, void* address, uint64_t size);

/* Brackets a wait for something outside the agent (a pipe, a device) on the
 * thread that runs the line: between the two calls other sessions' lines may
 * run, so the caller touches no session state and prints nothing. */
int cli_line_wait_begin(void);
int cli_line_wait_end(void);

/* Cancellation of the running line (Ctrl-C): cli_line_cancelled is non-zero
 * once it was asked for; cli_line_cancel_fd is a descriptor that becomes
 * readable then, for poll(); -1 when no line runs. */
int cli_line_cancelled(void);
int cli_line_cancel_fd(void);

/* Progress of the running line, done of total units, for hosts that show it. */
int cli_line_progress(uint64_t done, uint64_t total);

#ifdef __cplusplus
}
#endif

#endif
