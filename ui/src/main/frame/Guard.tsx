// Drawing failures: one view's failure keeps the window usable; the whole page's offers a reload.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { i18n } from '../../shared/i18n';
import { frontendLog, renderFailureLine } from '../app/log';

interface GuardProps {
  part: 'app' | 'view';
  /** A change of this value clears a failure (the view or the selection changed). */
  resetKey?: string;
  children: ReactNode;
}

interface GuardState {
  failed: boolean;
  resetKey?: string;
}

export class Guard extends Component<GuardProps, GuardState> {
  state: GuardState = { failed: false, resetKey: this.props.resetKey };

  static getDerivedStateFromError(): Partial<GuardState> {
    return { failed: true };
  }

  static getDerivedStateFromProps(props: GuardProps, state: GuardState): Partial<GuardState> | null {
    if (props.resetKey !== state.resetKey) return { failed: false, resetKey: props.resetKey };
    return null;
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    frontendLog('error', renderFailureLine(this.props.part, error, info.componentStack));
  }

  private retry = () => {
    if (this.props.part === 'app') window.location.reload();
    else this.setState({ failed: false });
  };

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className={this.props.part === 'app' ? 'mk-guard mk-guard-full' : 'mk-guard'} role="alert">
        <h2>{i18n.t('view_failed.title')}</h2>
        <p>{i18n.t('view_failed.text')}</p>
        <button type="button" className="mk-button mk-button-primary" onClick={this.retry}>
          {i18n.t('view_failed.retry')}
        </button>
      </div>
    );
  }
}
