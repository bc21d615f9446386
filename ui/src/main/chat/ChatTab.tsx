// The tab "AI Чат" of the recording view: a chat with a language model about the recording.
export interface ChatTabProps {
  /** The recording's guid (what the chat commands call `confId`). */
  confId: string;
}

export function ChatTab({ confId }: ChatTabProps) {
  return <div data-tab="chat" data-conf={confId} />;
}
