// The release notes view.
export default {
  title: 'Что нового',
  current: 'Текущая версия',
  more: 'Показать ещё',
  retry: 'Повторить',
  empty: 'Пока нет заметок о версиях',
};
