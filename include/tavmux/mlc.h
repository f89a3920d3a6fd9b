/* The window messages, event codes and poll codes the module posts to a host's windows,
 * and the result codes of the module's channel operations. */
#ifndef TAVMUX_MLC_H
#define TAVMUX_MLC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Window messages (WM_USER is 0x400). */
#define TAVMUX_WM_CLOSE 0x0010u
#define TAVMUX_WM_TIMER 0x0113u /* posted to the host window: poll now */
#define TAVMUX_WM_USER 0x0400u
#define WM_MLC_WAIT 0x0464u      /* to a wait window, or the owner's notice message */
#define WM_MLC_POLL 0x0465u      /* to the host window; wParam: a poll code */
#define WM_MLC_CALLBACK 0x0466u  /* to a callback window; wParam: event, lParam: ChannelId in the
                                    low 16 bits, the channel's generation above them */
#define WM_MLC_LINKRESET 0x0467u /* plus the port index: to a callback window */

/* Event codes: the low 16 bits of lParam of WM_MLC_WAIT and of the owner's notices. */
#define MLC_EVENT_DATA 256u   /* high 16 bits: bytes available */
#define MLC_EVENT_CREDIT 257u /* stream send credit went from 0 to non-zero */
#define MLC_EVENT_PACKET 258u /* high 16 bits: the packet's payload length */
#define MLC_EVENT_RESET 259u  /* the link was reset; the channel is gone */

/* Poll codes: wParam of WM_MLC_POLL; lParam carries the poll interval in ms. */
#define MLC_POLL_START 16u
#define MLC_POLL_STOP 17u
#define MLC_POLL_IDLE 18u
#define MLC_POLL_ACTIVE 19u

/* Window classes. */
#define MLC_WAIT_WINDOW_CLASS "QuentaMLCClass"
#define MLC_CALLBACK_WINDOW_CLASS "QuentaMLCCallBackClass"

/* Negative results of the channel operations. */
#define MLC_ERR_BAD_PORT (-1)          /* port index 3 or more, or the port cannot be opened:
                                        * from AppletOpenChannel, the port library's open failed
                                        * in the calling thread, and VCOMM_LastOpenFailure()
                                        * (tavmux/morven.h) says why until that thread's next
                                        * open */
#define MLC_ERR_BAD_KIND (-2)
#define MLC_ERR_BAD_WINDOW (-3)
#define MLC_ERR_NO_HOST_SOCKET (-4)
#define MLC_ERR_CONFIG_SOCKET (-5)
#define MLC_ERR_LINK (-6)              /* port or link failure */
#define MLC_ERR_INIT (-7)
#define MLC_ERR_BUFFER (-8)
#define MLC_ERR_LENGTH (-9)
#define MLC_ERR_BAD_CHANNEL (-10)
#define MLC_ERR_NO_RING (-11)
#define MLC_ERR_OPEN_CHANNEL (-12)
#define MLC_ERR_CLOSE_CHANNEL (-13)
#define MLC_ERR_BUFFER_SHORT (-14)
#define MLC_ERR_NO_PACKET (-15)
#define MLC_ERR_TIMEOUT (-16)
#define MLC_ERR_WRITE (-17)
#define MLC_ERR_WOULD_WAIT (-18)
#define MLC_ERR_WINDOW (-19)
#define MLC_ERR_NO_SOCKET_ENTRY (-20)
#define MLC_ERR_NO_STREAM_CHANNEL (-21)
#define MLC_ERR_NO_PACKET_CHANNEL (-22)

#ifdef __cplusplus
}
#endif

#endif
