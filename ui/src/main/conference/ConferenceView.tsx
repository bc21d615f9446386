// The view "conference": one recording of the service.
import { useView } from '../stores/view';

export function ConferenceView() {
  const id = useView((s) => s.selectedConferenceId);
  return <section className="mk-view" data-view="conference" data-conference={id ?? ''} />;
}
